// Python's text rules for numbers: repr of floats, round(), %-formats and the
// float()/int() parsers used for environment settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lv::pyfmt {

// repr(float): shortest round-trip digits; "1.0", "0.1", "1e-05", "1e+16",
// "nan", "inf", "-inf", "-0.0".
std::string repr(double x);

// repr(str) of UTF-8 text, as Python quotes it in messages ('abc', "it's",
// '\n', '\x00', '\xa0', '\u0378'). Bytes that are not UTF-8 show as Python's
// surrogateescape would ('\udcff'). Printable is str.isprintable(): not a
// control, format, surrogate, private-use or unassigned character and no
// separator other than ' ', by ICU's Unicode tables (Unicode 15.0 with
// Debian's ICU 72, the version Python 3.12 uses).
std::string repr_str(std::string_view text);
bool is_printable(char32_t cp);

// round(x, ndigits) for a float: correctly rounded half-to-even on the exact
// binary value, as CPython does (round(2.675, 2) == 2.67). NaN, inf and 0
// come back unchanged; throws std::overflow_error where Python raises
// OverflowError (round(1.7976931348623157e308, -308)).
double round(double x, int ndigits);

// round(x) with no ndigits: half to even, returned as an integer. Throws
// std::domain_error for NaN/inf (Python raises ValueError/OverflowError) and
// for results outside int64 (Python would return a big int).
int64_t round_to_int(double x);

// "%.Nf" % x  (also "{:.Nf}".format(x)); nan/inf as Python prints them.
// Throws std::invalid_argument for a negative precision.
std::string format_fixed(double x, int precision);

// "{:.N%}".format(x): x*100 with N decimals and a trailing "%".
std::string format_percent(double x, int precision);

// float(text): surrounding white space, sign, digits with single underscores
// between them, exponent, "inf"/"infinity"/"nan" in any case. nullopt when
// Python would raise ValueError. Out-of-range values give inf or 0 as in
// Python. Unicode white space counts as white space and decimal digits of any
// script as digits ('١.٥' is 1.5), as in Python.
std::optional<double> parse_float(std::string_view text);

// int(text): surrounding white space, sign, decimal digits of any script with
// single underscores between them (leading zeros allowed; '٣_٣' is 33). nullopt when Python would
// raise ValueError or the value does not fit in 64 bits.
std::optional<int64_t> parse_int(std::string_view text);

// Decodes one UTF-8 sequence at text[i] and advances i past it. Returns the
// code point, or -1 (advancing one byte) for a byte that does not start a
// valid sequence: truncated, overlong, beyond U+10FFFF, or an encoded
// surrogate unless allow_surrogates (the generalized form pyjson uses for
// lone "\udXXX" escapes).
int32_t decode_utf8(std::string_view text, size_t& i, bool allow_surrogates = false);

// Appends the UTF-8 (generalized for surrogates) form of code point cp.
void append_utf8(std::string& out, uint32_t cp);

// Text as Python's str sees a byte string decoded with errors="surrogateescape":
// code points, each byte that starts no valid sequence as U+DC80..U+DCFF.
// encode_surrogateescape is its inverse.
std::u32string decode_surrogateescape(std::string_view text);
std::string encode_surrogateescape(std::u32string_view text);

}  // namespace lv::pyfmt
