// Files whose loss hurts are replaced atomically: temp file in the same
// folder, flushed, then renamed over the old one.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lv::fileio {

// Throws std::system_error naming the path; the old file is left intact on failure.
void write_atomic(const std::string& path, std::string_view bytes);
void write_atomic(const std::string& path, std::span<const unsigned char> bytes);

// Whole file as bytes; throws std::system_error naming the path.
std::string read_file(const std::string& path);

}  // namespace lv::fileio
