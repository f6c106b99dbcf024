// Typed settings from environment variables with string defaults.
//
// Settings are read once at program start. A malformed value ends the program
// (message naming the variable on stderr, exit status 1), as a failed module
// load would; the text rules are Python's float()/int().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lv::env {

std::optional<std::string> get(const std::string& name);       // unset: nullopt
std::string str(const std::string& name, const std::string& dflt);
double number(const std::string& name, const std::string& dflt);   // float(os.environ.get(name, dflt))
int64_t integer(const std::string& name, const std::string& dflt); // int(os.environ.get(name, dflt))

// For tests: the same parsing, throwing std::invalid_argument (message names
// the variable) instead of ending the program.
double number_or_throw(const std::string& name, const std::string& dflt);
int64_t integer_or_throw(const std::string& name, const std::string& dflt);

}  // namespace lv::env
