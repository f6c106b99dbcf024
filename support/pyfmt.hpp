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

// round(x, ndigits) for a float: correctly rounded half-to-even on the exact
// binary value, as CPython does (round(2.675, 2) == 2.67).
double round(double x, int ndigits);

// round(x) with no ndigits: half to even, returned as an integer. Throws
// std::domain_error for NaN/inf (Python raises ValueError/OverflowError).
int64_t round_to_int(double x);

// "%.Nf" % x  (also "{:.Nf}".format(x)); nan/inf as Python prints them.
std::string format_fixed(double x, int precision);

// "{:.N%}".format(x): x*100 with N decimals and a trailing "%".
std::string format_percent(double x, int precision);

// float(text): surrounding white space, sign, digits with single underscores
// between them, exponent, "inf"/"infinity"/"nan" in any case. nullopt when
// Python would raise ValueError.
std::optional<double> parse_float(std::string_view text);

// int(text): surrounding white space, sign, decimal digits with single
// underscores between them. nullopt when Python would raise ValueError or the
// value does not fit in 64 bits.
std::optional<int64_t> parse_int(std::string_view text);

}  // namespace lv::pyfmt
