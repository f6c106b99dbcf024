// Typed settings from environment variables with string defaults.
//
// Settings are read once at program start: callers keep what they read (e.g.
// in a function-local static); these functions read the environment on every
// call. A malformed value ends the program (message naming the variable on
// stderr, exit status 1), as a failed module load would; the text rules and
// messages are Python's float()/int():
//   LIVE_FOO: could not convert string to float: 'abc'
//   LIVE_N: invalid literal for int() with base 10: '2.5'
// An integer beyond 64 bits (which Python would take) is refused as
//   LIVE_N: integer out of 64-bit range: '99999999999999999999'
// The default text follows the same rules when the variable is unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lv::env {

std::optional<std::string> get(const std::string& name);  // unset: nullopt
std::string str(const std::string& name, const std::string& dflt);
double number(const std::string& name,
              const std::string& dflt);  // float(os.environ.get(name, dflt))
int64_t integer(const std::string& name,
                const std::string& dflt);  // int(os.environ.get(name, dflt))

// For tests: the same parsing, throwing std::invalid_argument (message names
// the variable) instead of ending the program.
double number_or_throw(const std::string& name, const std::string& dflt);
int64_t integer_or_throw(const std::string& name, const std::string& dflt);

}  // namespace lv::env
