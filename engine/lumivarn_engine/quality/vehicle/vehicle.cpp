#include "engine/lumivarn_engine/quality/vehicle/vehicle.hpp"

#include <memory>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace lv::vehicle {

namespace {

const icu::RegexPattern& pattern() {
  static const std::unique_ptr<icu::RegexPattern> p = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError perr;
    std::unique_ptr<icu::RegexPattern> r(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(VEHICLE_RE), UREGEX_CASE_INSENSITIVE, perr, status));
    if (U_FAILURE(status)) throw std::runtime_error("vehicle pattern does not compile");
    return r;
  }();
  return *p;
}

}  // namespace

bool names_vehicle(std::string_view text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern().matcher(u, status));
  if (U_FAILURE(status)) throw std::runtime_error("vehicle pattern: no matcher");
  const bool found = m->find(status);
  if (U_FAILURE(status)) throw std::runtime_error("vehicle pattern: search failed");
  return found;
}

}  // namespace lv::vehicle
