// UTF-8 checks and lossy decoding for text that comes from other processes
// (engine output, replies, paths, the bridge's texts).
#pragma once

#include <string>
#include <string_view>

namespace lv::app {

bool valid_utf8(std::string_view bytes);
// Every byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// "<strerror> (os error N)", the form file and start errors reach the page in.
std::string os_error_text(int err);

}  // namespace lv::app
