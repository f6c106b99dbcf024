// What a command's reply becomes for the page: the wrapped JSON text its
// invoke unwraps. Window-free, so it is tested without a display.
#pragma once

#include <optional>
#include <string>

#include "app/src/main/dispatcher.hpp"

namespace lv::app {

// {"v": value} for a Json, ByteArray or Nothing reply, in strict JSON; none
// when the value has no JSON form (a non-finite number), which the page must
// get as an error rather than as null. Raw and Error replies travel otherwise.
std::optional<std::string> page_json(const Reply& r);

// The error the page gets for a reply it could not read.
inline constexpr const char* kUnreadableReply = "the reply could not be read as JSON";

}  // namespace lv::app
