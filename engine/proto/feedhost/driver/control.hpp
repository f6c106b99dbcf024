// Reading the queries of the control requests.
#pragma once

#include <optional>
#include <string>

namespace lv::feedhost::driver {

// The first non-empty value of `key` in the path's query, decoded as an HTML
// form (pairs by "&", "+" a blank, %XX escapes, bad UTF-8 as U+FFFD).
std::optional<std::string> query_value(const std::string& path, const std::string& key);
// That value read as Python's float(); none when absent, malformed or not finite.
std::optional<double> query_number(const std::string& path, const std::string& key);

}  // namespace lv::feedhost::driver
