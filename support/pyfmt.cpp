/*
 * Implements Python's number-to-text and text-to-number rules on top of std::to_chars/from_chars
 * and ICU character tables. Formatting goes through digit extraction: shortest_digits feeds repr,
 * exact_digits feeds the slow path of round, and to_chars' fixed form serves format_fixed and
 * round's fast path. Parsing runs text through to_ascii, drop_underscores and strip before the
 * grammar checks and the conversion. decode_utf8 is the shared UTF-8 reader for to_ascii, repr_str
 * and the surrogateescape pair; on an invalid sequence it returns -1 and steps one byte, so
 * callers can handle that byte alone. No state is shared between calls.
 */
#include "support/pyfmt.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lv::pyfmt {

namespace {

// Shortest round-trip digits of a finite x: digits without sign or point, and
// decpt such that |x| = 0.DIGITS * 10^decpt. Returns whether x is negative.
bool shortest_digits(double x, std::string& digits, int& decpt) {
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that read back to x: 0.1
  // becomes "1e-01", so digits is "1", exp10 is -1 and decpt is 0. Requires a finite x.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped; the scientific form writes a sign
  // after 'e'.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  // The 0.DIGITS form puts the point one place left of the d.DDD form, hence the +1.
  decpt = exp10 + 1;
  return neg;
}

// Exact decimal expansion of a finite x (every double is a finite decimal):
// significant digits without trailing zeros and decpt as above.
void exact_digits(double x, std::string& digits, int& decpt) {
  // 767 significant digits hold any double exactly.
  char buf[800];
  // fabs leaves only digits in the output; 770 decimals exceed what any double needs, and the
  // padding zeros this produces are removed below.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, 770);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  decpt = exp10 + 1;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool py_isspace(char c) {
  // Space plus the control characters 0x09..0x0D.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// White space as str.isspace() sees it beyond ASCII.
bool unicode_space(int32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The ASCII text float()/int() work on: non-ASCII white space becomes ' ' and
// a decimal digit of any script (category Nd) its ASCII digit; any other
// non-ASCII character makes the text invalid.
std::optional<std::string> to_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII passes through unchanged; the parsers check the grammar afterwards.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // decode_utf8 advances i; an invalid sequence gives -1, which fails the checks below, so the
    // whole text is rejected.
    const int32_t cp = decode_utf8(text, i);
    if (unicode_space(cp)) {
      out += ' ';
      continue;
    }
    if (cp < 0 || u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    const int32_t d = u_charDigitValue(cp);
    // The digit value is checked as well, so only 0..9 reach the output.
    if (d < 0 || d > 9) return std::nullopt;
    out += static_cast<char>('0' + d);
  }
  return out;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && py_isspace(s.front())) s.remove_prefix(1);
  while (!s.empty() && py_isspace(s.back())) s.remove_suffix(1);
  return s;
}

// Python's rule for underscores in number literals: each one sits between two
// digits. Returns the text without them, or nullopt.
std::optional<std::string> drop_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // prev starts as a non-digit, so a leading '_' fails.
  char prev = '\0';
  // '1_000' gives '1000'; '1__0', '_1', '1_' and '1_.5' give nullopt.
  for (char c : s) {
    if (c == '_') {
      if (!is_ascii_digit(prev)) return std::nullopt;
    } else {
      if (prev == '_' && !is_ascii_digit(c)) return std::nullopt;
      out += c;
    }
    prev = c;
  }
  if (prev == '_') return std::nullopt;
  return out;
}

// Only a is folded to lower case, so b must be written in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

void append_hex(std::string& out, uint32_t v, int width) {
  static const char* hex = "0123456789abcdef";
  // Writes exactly width digits, most significant nibble first: 0xA0 at width 2 gives "a0", 0x378
  // at width 4 gives "0378".
  for (int k = width - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

}  // namespace

bool is_printable(char32_t cp) {
  // ' ' is a space separator, which is rejected below, but counts as printable, so it is checked
  // first.
  if (cp == U' ') return true;
  // Values past the Unicode range are never passed to ICU.
  if (cp > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::u32string decode_surrogateescape(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const int32_t cp = decode_utf8(text, i);
    // An undecodable byte b is at least 0x80 (ASCII always decodes), so it maps to U+DC80..U+DCFF;
    // decode_utf8 has moved i one byte past start.
    out.push_back(cp < 0 ? 0xDC00 + static_cast<unsigned char>(text[start])
                         : static_cast<char32_t>(cp));
  }
  return out;
}

std::string encode_surrogateescape(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    // Only U+DC80..U+DCFF turn back into single raw bytes; every other code point, other
    // surrogates included, goes out as generalized UTF-8.
    if (cp >= 0xDC80 && cp <= 0xDCFF)
      out += static_cast<char>(cp - 0xDC00);
    else
      append_utf8(out, cp);
  }
  return out;
}

int32_t decode_utf8(std::string_view text, size_t& i, bool allow_surrogates) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // text[i] is read unchecked, so i must be below text.size().
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n;
  uint32_t cp;
  uint32_t min;
  // Leads 0xC0/0xC1 could only start overlong 2-byte forms and leads above 0xF4 only values past
  // U+10FFFF, so they fail at once; n counts continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  for (int k = 1; k <= n; ++k) {
    size_t j = i + static_cast<size_t>(k);
    // A missing or non-continuation byte fails, moving i by one so the caller resumes at the next
    // byte.
    if (j >= text.size() || (byte(j) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (byte(j) & 0x3F);
  }
  // min rejects overlong 3- and 4-byte forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<size_t>(n) + 1;
  return static_cast<int32_t>(cp);
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Surrogate values take the 3-byte branch like any other value below 0x10000.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string digits;
  int decpt;
  bool neg = shortest_digits(x, digits, decpt);
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  // Fixed notation for decimal exponents -4..15 (decpt -3..16): 1e-05 has decpt -4 and 1e+16 has
  // decpt 17, so both take the exponent form.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      // 0.001: digits "1", decpt -2, gives "0." then "00" then "1".
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= nd) {
      // 123.0 has digits "123" and decpt 3, giving "123.0"; 1e15 has digits "1" and decpt 16, so
      // 15 zeros are padded.
      out += digits;
      out.append(static_cast<size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      // 12.5: digits "125", decpt 2, giving "12" "." "5".
      out.append(digits, 0, static_cast<size_t>(decpt));
      out += '.';
      out.append(digits, static_cast<size_t>(decpt));
    }
  } else {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    int e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    int ae = e < 0 ? -e : e;
    // The exponent has at least two digits, as in "1e-05".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  }
  return out;
}

std::string repr_str(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has ' but no ", so it's becomes "it's"; otherwise
  // single quotes, with any ' escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        // Other C0 controls and DEL become two hex digits, e.g. \x00.
        out += "\\x";
        append_hex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t start = i;
    int32_t cp = decode_utf8(text, i);
    if (cp < 0) {
      out += "\\udc";
      append_hex(out, c, 2);
    } else if (is_printable(static_cast<char32_t>(cp))) {
      // Printable characters are copied as their own UTF-8 bytes.
      out.append(text.substr(start, i - start));
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, static_cast<uint32_t>(cp), 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, static_cast<uint32_t>(cp), 4);
    } else {
      out += "\\U";
      append_hex(out, static_cast<uint32_t>(cp), 8);
    }
  }
  out += quote;
  return out;
}

double round(double x, int ndigits) {
  // Beyond these, CPython returns x (nothing to round) or a signed zero.
  constexpr int kMaxDigits = 323, kMinDigits = -308;
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kMaxDigits) return x;
  // 0.0 * x keeps the sign of x, so round(-5.0, -400) gives -0.0.
  if (ndigits < kMinDigits) return 0.0 * x;
  // The bounds keep the fixed text well inside buf: at most 17 integer digits, a sign, a point and
  // 20 decimals.
  if (ndigits >= 0 && ndigits <= 20 && std::fabs(x) < 1e17) {
    // Fast path: to_chars' fixed form is the exact value correctly rounded,
    // ties to even, which is what CPython computes.
    char buf[64];
    auto w = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    double r = 0;
    std::from_chars(buf, w.ptr, r);
    // A zero result takes the sign of x: round(-0.4, 0) gives -0.0.
    return r == 0.0 ? std::copysign(0.0, x) : r;
  }
  std::string digits;
  int decpt;
  exact_digits(x, digits, decpt);
  // Keep the digits down to 10^-ndigits.
  long keep = static_cast<long>(decpt) + ndigits;
  if (keep >= static_cast<long>(digits.size())) return x;  // already exact there
  bool up = false;
  // x = 250.0, ndigits = -2: digits "25", decpt 3, keep 1; digits[1] is a bare '5', a tie, and '2'
  // is even, so digits become "2" and the result is 2e2 = 200.
  if (keep >= 0) {
    size_t k = static_cast<size_t>(keep);
    char first = digits[k];
    bool rest_nonzero = digits.find_first_not_of('0', k + 1) != std::string::npos;
    if (first > '5' || (first == '5' && rest_nonzero)) {
      up = true;
    } else if (first == '5') {
      up = k > 0 && ((digits[k - 1] - '0') % 2 == 1);  // tie: to even
    }
    digits.resize(k);
  } else {
    digits.clear();  // below half of the last kept unit
  }
  if (up) {
    // Carry: "199" becomes "200"; "99" becomes "00" and then "100" with decpt one higher, so
    // 0.DIGITS * 10^decpt stays correct.
    size_t j = digits.size();
    while (j > 0 && digits[j - 1] == '9') digits[--j] = '0';
    if (j == 0) {
      digits.insert(digits.begin(), '1');
      ++keep;
      ++decpt;
    } else {
      ++digits[j - 1];
    }
  }
  // All-zero digits mean the value rounded to zero; the sign of x is kept.
  if (digits.empty() || digits.find_first_not_of('0') == std::string::npos)
    return std::copysign(0.0, x);
  // value = 0.DIGITS * 10^decpt = DIGITS * 10^(decpt - len)
  std::string text = digits + "e" + std::to_string(decpt - static_cast<long>(digits.size()));
  double r = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), r);
  // A carry can push the value past the largest double; this is thrown rather than returning inf.
  if (res.ec == std::errc::result_out_of_range || std::isinf(r))
    throw std::overflow_error("rounded value too large to represent");
  return std::copysign(r, x);
}

int64_t round_to_int(double x) {
  if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::domain_error("cannot convert float infinity to integer");
  double r = std::nearbyint(x);  // default rounding mode: half to even
  // -2^63 is representable and allowed; 2^63 is the first double past INT64_MAX, so the upper
  // bound is exclusive.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
    throw std::domain_error("rounded value " + repr(r) + " does not fit in 64 bits");
  return static_cast<int64_t>(r);
}

std::string format_fixed(double x, int precision) {
  if (precision < 0) throw std::invalid_argument("format_fixed: negative precision");
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The extra 330 bytes cover the up to 309 integer digits of the largest double, a sign and a
  // point; precision covers the decimals.
  std::string buf(static_cast<size_t>(precision) + 330, '\0');
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, precision);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

std::string format_percent(double x, int precision) {
  // x is scaled in double first, so the product is rounded once before it is rounded to precision
  // decimals.
  return format_fixed(x * 100.0, precision) + "%";
}

std::optional<double> parse_float(std::string_view text) {
  // Order matters: Unicode digits become ASCII before underscores are checked, and underscores are
  // dropped before stripping, so '1_ ' is rejected.
  auto ascii = to_ascii(text);
  if (!ascii) return std::nullopt;
  auto clean = drop_underscores(*ascii);
  if (!clean) return std::nullopt;
  std::string_view s = strip(*clean);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  // The sign is carried onto the NaN.
  if (iequals(s, "nan")) return neg ? -std::nan("") : std::nan("");
  // digits [. digits] | . digits, then optional e[sign]digits
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // A digit is needed on at least one side of the point: '.5' and '5.' pass, '.' fails.
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mant_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover text fails, e.g. '1.5x'; '1e' already failed for lack of exponent digits.
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the magnitude of the decimal.
    std::string_view mant = s.substr(0, mant_end);
    size_t point = mant.find('.');
    std::string all;
    for (char c : mant)
      if (c != '.') all += c;
    size_t first = all.find_first_not_of('0');
    long int_len = static_cast<long>(point == std::string_view::npos ? mant.size() : point);
    if (first == std::string::npos) {
      v = 0.0;
    } else {
      // the value lies in [10^(mag-1), 10^mag) before the exponent
      long mag = int_len - static_cast<long>(first);
      long e = 0;
      if (mant_end < s.size()) {
        std::string_view es = s.substr(mant_end + 1);
        bool eneg = !es.empty() && es[0] == '-';
        if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
        for (char c : es) {
          // Accumulation stops past 10^8 so e cannot overflow; only the sign of mag + e matters.
          if (e < 100000000) e = e * 10 + (c - '0');
        }
        if (eneg) e = -e;
      }
      v = (mag + e > 0) ? HUGE_VAL : 0.0;
    }
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // Any other error or unconsumed text gives nullopt.
    return std::nullopt;
  }
  // The sign is applied last: '-1e400' gives -inf and '-0' gives -0.0.
  return neg ? -v : v;
}

std::optional<int64_t> parse_int(std::string_view text) {
  auto ascii = to_ascii(text);
  if (!ascii) return std::nullopt;
  std::string_view s = strip(*ascii);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the sign directly, so '-_1' and an empty text fail.
  if (s.empty() || !is_ascii_digit(s[0])) return std::nullopt;
  auto clean = drop_underscores(s);
  if (!clean || clean->empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : *clean) {
    if (!is_ascii_digit(c)) return std::nullopt;
    int d = c - '0';
    // acc*10 - d must not fall below INT64_MIN: with acc -922337203685477580, d 8 gives exactly
    // INT64_MIN and passes, while d 9 fails.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  // INT64_MIN has no positive counterpart, so '9223372036854775808' without '-' is rejected.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

}  // namespace lv::pyfmt
