#include "engine/lumivarn_engine/quality/vehicle/vehicle.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace lv::vehicle {

namespace {

// ICU's \w and \b count marks, joiners and variation selectors as word
// characters; ours are only letters, numbers and the underscore, so "car"
// followed by a combining accent or U+200D is still a whole word.
constexpr char WORD[] = "[\\p{L}\\p{N}_]";

std::string with_word_rule(std::string_view re) {
  const std::string word(WORD);
  const std::string boundary =
      "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
  std::string out;
  for (std::size_t i = 0; i < re.size(); ++i) {
    if (re[i] == '\\' && i + 1 < re.size()) {
      const char c = re[++i];
      if (c == 'w')
        out += word;
      else if (c == 'b')
        out += boundary;
      else
        out.append({'\\', c});
    } else {
      out += re[i];
    }
  }
  return out;
}

const icu::RegexPattern& pattern() {
  static const std::unique_ptr<icu::RegexPattern> p = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError perr;
    std::unique_ptr<icu::RegexPattern> r(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(with_word_rule(VEHICLE_RE)),
                                   UREGEX_CASE_INSENSITIVE, perr, status));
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
