/*
 * Checks lv::pyfmt's float formatting, rounding, number parsing and string quoting against a
 * Python interpreter run through lv::testing::run_python. Each test writes its inputs as hex text,
 * one per line, feeds them to a short script on stdin, splits the reply on newlines and compares
 * it field by field with the C++ results. Texts travel as hex bytes so NUL, newlines and invalid
 * UTF-8 arrive unchanged. Doubles travel as their raw 64-bit pattern so no decimal conversion sits
 * between the two sides. Failure output is capped so one systematic mismatch cannot flood the log.
 */
#include "support/pyfmt.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/python.hpp"

namespace {

// Returns the script's whole stdout as one string; callers split it into lines themselves.
std::string python(const std::string& script, const std::string& input) {
  return lv::testing::run_python(script, input);
}

// Splits at every sep and keeps empty pieces, so n separators always give n+1 parts. For example,
// "a\n\nb" gives {"a", "", "b"}, and an empty input gives one empty part. The callers therefore
// rely on the scripts never writing a trailing newline.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Writes two lowercase hex digits per byte, high nibble first, so byte 0xC3 becomes "c3". This is
// the form Python's bytes.fromhex reads back.
std::string hex_bytes(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Copies the IEEE bit pattern through memcpy rather than a pointer cast, which keeps the read well
// defined. The script rebuilds the identical double from this integer with int(..., 16) and
// struct.unpack.
uint64_t bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Doubles where the formats go wrong if anything does: format switches,
// exact ties in binary, extremes, and plenty of random ones.
std::vector<double> sample_doubles() {
  std::vector<double> xs = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            0.1 + 0.2,
                            1e-05,
                            1e-4,
                            0.00011,
                            9.999e-5,
                            1e16,
                            1e15,
                            9999999999999998.0,
                            1.5e16,
                            1e22,
                            1e21,
                            123456789.0,
                            5e-324,
                            DBL_MAX,
                            -DBL_MAX,
                            DBL_MIN,
                            2.675,
                            0.5,
                            1.5,
                            2.5,
                            -2.5,
                            0.125,
                            0.375,
                            1234.5,
                            1250.5,
                            -0.001,
                            0.005,
                            0.015,
                            0.045,
                            1e300,
                            1e-300,
                            4.35,
                            9.995,
                            99.5,
                            0.995,
                            1e100,
                            std::nan(""),
                            HUGE_VAL,
                            -HUGE_VAL,
                            9.223372036854775e18,
                            -9.223372036854775808e18,
                            9.2233720368547758e18};
  // A fixed seed makes the random part of the sample, and so any reported failure, the same on
  // every run.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<uint64_t> any;
  for (int i = 0; i < 1200; ++i) {
    double x;
    // Uniform random bit patterns reach every exponent, including subnormals, infinities and NaNs
    // with arbitrary sign and payload.
    uint64_t u = any(rng);
    std::memcpy(&x, &u, sizeof x);
    xs.push_back(x);
  }
  std::uniform_int_distribution<int64_t> k(-2000000, 2000000);
  // These are values with up to three decimals within ±2000. Most are not exact in binary, so
  // rounding them tests the correctly rounded behaviour near decimal-looking ties.
  for (int i = 0; i < 800; ++i) xs.push_back(static_cast<double>(k(rng)) / 1000.0);
  for (int i = 0; i < 500; ++i) xs.push_back(static_cast<double>(k(rng)) / 64.0);  // exact ties
  std::uniform_int_distribution<int> e(-30, 30);
  std::uniform_real_distribution<double> m(1.0, 10.0);
  // A mantissa in [1, 10) scaled by 10^-30 to 10^30 spreads the values across the magnitudes where
  // repr switches between fixed and exponent notation.
  for (int i = 0; i < 500; ++i) xs.push_back(m(rng) * std::pow(10.0, e(rng)));
  return xs;
}

// repr, round(x, n), "%.Nf", "{:.N%}" and round(x) against CPython in one run.
TEST(PyFmt, FloatFormatsMatchPython) {
  // These lists must keep the same order as the tuples inside the script, because results are
  // compared position by position within each line.
  const std::vector<int> round_digits = {0, 1, 2, 3, 5, -1, -2, -308, 400};
  const std::vector<int> fixed_digits = {0, 1, 2, 3, 6, 17};
  const std::vector<int> pct_digits = {0, 1, 2};
  // Each output line joins 20 fields with tabs: repr, nine round results, six %-formats, three
  // percent formats and round(x). A round(x) outside int64 becomes ERR, matching the domain_error
  // from round_to_int.
  const char* script = R"PY(
import sys, struct
def rnd(x, n):
    try:
        return repr(round(x, n))
    except OverflowError:
        return "OVERFLOW"
def rint(x):
    try:
        r = round(x)
    except (ValueError, OverflowError):
        return "ERR"
    return str(r) if -2**63 <= r < 2**63 else "ERR"
out = []
for line in sys.stdin.read().split():
    x = struct.unpack('<d', int(line, 16).to_bytes(8, 'little'))[0]
    f = [repr(x)]
    f += [rnd(x, n) for n in (0, 1, 2, 3, 5, -1, -2, -308, 400)]
    f += ['%.*f' % (n, x) for n in (0, 1, 2, 3, 6, 17)]
    f += [format(x, '.%d%%' % n) for n in (0, 1, 2)]
    f.append(rint(x))
    out.append('\t'.join(f))
sys.stdout.write('\n'.join(out))
)PY";
  std::vector<double> xs = sample_doubles();
  std::ostringstream in;
  // The script splits on any whitespace, so the newline after the last pattern adds no entry.
  for (double x : xs) in << std::hex << bits(x) << '\n';
  std::vector<std::string> lines = split(python(script, in.str()), '\n');
  // Guards the indexing of lines below. A count mismatch means the script output was misparsed,
  // and no per-value comparison would be meaningful.
  ASSERT_EQ(lines.size(), xs.size());
  int failures = 0;
  // Stops after 20 mismatching values so that one systematic difference does not report thousands
  // of failures.
  for (size_t i = 0; i < xs.size() && failures < 20; ++i) {
    double x = xs[i];
    std::vector<std::string> mine = {lv::pyfmt::repr(x)};
    for (int n : round_digits) {
      try {
        mine.push_back(lv::pyfmt::repr(lv::pyfmt::round(x, n)));
      } catch (const std::overflow_error&) {
        mine.push_back("OVERFLOW");
      }
    }
    for (int n : fixed_digits) mine.push_back(lv::pyfmt::format_fixed(x, n));
    for (int n : pct_digits) mine.push_back(lv::pyfmt::format_percent(x, n));
    try {
      mine.push_back(std::to_string(lv::pyfmt::round_to_int(x)));
    } catch (const std::domain_error&) {
      mine.push_back("ERR");
    }
    std::string got;
    // Builds the tab-joined line the same way the script does, so a single string comparison
    // checks all 20 fields at once.
    for (size_t j = 0; j < mine.size(); ++j) got += (j ? "\t" : "") + mine[j];
    if (got != lines[i]) {
      ++failures;
      ADD_FAILURE() << "x bits " << std::hex << bits(x) << "\n python: " << lines[i]
                    << "\n ours:   " << got;
    }
  }
}

// float(), int() and repr(str) on a table of texts, against CPython.
TEST(PyFmt, ParseRulesAndStringReprMatchPython) {
  // Covers Python's whitespace stripping, underscore placement between digits, inf and nan
  // spellings, the overflow and underflow boundaries of double, and integers on both sides of the
  // int64 limits. It also includes long digit strings and non-ASCII spaces and digits.
  std::vector<std::string> texts = {
      "1", " 1.5 ", "\t-2e3\n", "\v\f+7\r", "1_000", "1__0", "_1", "1_", "1_.5", "1._5", "1e1_0",
      "1_e5", "1.5_", "inf", "-Infinity", "+nAn", "-nan", "INF", "infinit", "nan1", "in f", "1e",
      "1e+", "1e-3", "1E5", ".5", "5.", ".", "", "  ", "+", "-", "-0", "+-1", "0x10", "1,5", "1 2",
      std::string("1\0", 2), "12abc", "1.5e3", "007", "0_7", "00",
      "\xc2\xa0"
      "1.5\xe2\x80\x83",
      "\xe3\x80\x80"
      "42",
      "\x1c"
      "1",
      "1\x1f",
      "\xff"
      "1",
      "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.4703282292062327e-324",
      "2.4703282292062328e-324", "1.7976931348623158e308", "1.7976931348623159e308", "0e999999999",
      "1" + std::string(400, '0'), "0." + std::string(400, '0') + "1",
      std::string(350, '0') + "1e-330", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "1_000_000_000_000_000_000_0", "0.1",
      "3.141592653589793238462643383279", "1e-5", "1_0.2_5e1_0",
      // decimal digits of other scripts; other numerals are not
      "\u0663", "\u0661.\u0665", "\u0663_\u0663", "-\u0663e\u0662", "1\u0663", "\u0663\u066b\u0665",
      "\u00b2", "\u2163", "\u0f29", "\U0001d7d1", "\u3000\u0969\u3000", "\u0663__\u0663"};
  // surrogateescape turns an invalid byte such as 0xFF into a lone surrogate rather than failing
  // the decode, so float() and int() still see it and reject it. An int outside int64 becomes ERR,
  // matching an empty result from parse_int.
  const char* script = R"PY(
import sys
def pf(s):
    try:
        return repr(float(s))
    except ValueError:
        return "ERR"
def pi(s):
    try:
        v = int(s)
    except ValueError:
        return "ERR"
    return str(v) if -2**63 <= v < 2**63 else "ERR"
out = []
for h in sys.stdin.read().split('\n'):
    s = bytes.fromhex(h).decode('utf-8', 'surrogateescape')
    out.append('\t'.join([pf(s), pi(s)]))
sys.stdout.write('\n'.join(out))
)PY";
  std::string in;
  // Entries are joined without a trailing newline because the script splits on '\n' exactly. The
  // empty text encodes as an empty hex string and must remain its own entry.
  for (size_t i = 0; i < texts.size(); ++i) in += (i ? "\n" : "") + hex_bytes(texts[i]);
  std::vector<std::string> lines = split(python(script, in), '\n');
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto f = lv::pyfmt::parse_float(texts[i]);
    auto n = lv::pyfmt::parse_int(texts[i]);
    // An empty optional from either parser prints as ERR, mirroring the ValueError branch of the
    // script.
    std::string got = (f ? lv::pyfmt::repr(*f) : "ERR") + "\t" + (n ? std::to_string(*n) : "ERR");
    EXPECT_EQ(got, lines[i]) << "text " << lv::pyfmt::repr_str(texts[i]);
  }
}

TEST(PyFmt, StringReprMatchesPython) {
  // Exercises the choice of quote character, backslash escapes, control characters, invalid UTF-8,
  // and printable against non-printable non-ASCII characters, including format, line-separator and
  // private-use ones.
  std::vector<std::string> texts = {"abc",
                                    "it's",
                                    "say \"hi\"",
                                    "both ' and \"",
                                    "\n\t\r\\",
                                    std::string("\x01\x7f\0", 3),
                                    "caf\xc3\xa9",
                                    "\xc2\xa0",
                                    "\xc2\xad",
                                    "\xc2\x85",
                                    "\xf0\x9f\x98\x80",
                                    "\xff",
                                    "a\xe2\x80\x8b",
                                    "\xe2\x80\xa8",
                                    "\xe4\xb8\xad\xe6\x96\x87",
                                    "\xee\x80\x80",
                                    "\xef\xbb\xbf",
                                    ""};
  // Writes through sys.stdout.buffer as UTF-8 so the locale's encoding cannot alter non-ASCII
  // characters that repr leaves unescaped.
  const char* script = R"PY(
import sys
out = [repr(bytes.fromhex(h).decode('utf-8', 'surrogateescape')) for h in sys.stdin.read().split('\n')]
sys.stdout.buffer.write('\n'.join(out).encode('utf-8'))
)PY";
  std::string in;
  for (size_t i = 0; i < texts.size(); ++i) in += (i ? "\n" : "") + hex_bytes(texts[i]);
  std::vector<std::string> lines = split(python(script, in), '\n');
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(lv::pyfmt::repr_str(texts[i]), lines[i]) << "text #" << i;
}

// Every code point (but the surrogates, which UTF-8 cannot carry) quoted as the
// interpreter quotes it. Our tables are Unicode 15.0 (ICU 72); Debian's Python
// 3.11 is on 14.0, so with it the characters new in 15.0 may differ, and only
// those; with Python 3.12 (15.0) nothing may.
TEST(PyFmt, StringReprOfEveryCodePointMatchesPython) {
  const char* script = R"PY(
import sys, unicodedata
cps = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
sys.stdout.buffer.write((unicodedata.unidata_version + '\n' +
                         '\n'.join(repr(chr(c)) for c in cps)).encode('utf-8'))
)PY";
  const std::vector<std::string> lines = split(python(script, ""), '\n');
  // The expected count is one version line plus every code point except the 0x800 surrogates. repr
  // escapes '\n', so each code point yields exactly one line.
  ASSERT_EQ(lines.size(), 1u + 0x110000 - 0x800);
  const std::string& py_unicode = lines[0];
  ASSERT_TRUE(py_unicode == "14.0.0" || py_unicode == "15.0.0") << py_unicode;
  // k starts past the version line and stays in step with the script because this loop skips the
  // same surrogate range.
  size_t k = 1, differ = 0, allowed = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    lv::pyfmt::append_utf8(text, cp);
    const std::string ours = lv::pyfmt::repr_str(text);
    const std::string& theirs = lines[k++];
    if (ours == theirs) continue;
    UVersionInfo age;
    // ICU's u_charAge gives the Unicode version that first assigned cp; only an age of exactly
    // 15.0 is treated as new here.
    u_charAge(static_cast<UChar32>(cp), age);
    const bool new_in_15 = age[0] == 15 && age[1] == 0;
    // A mismatch is forgiven only when the interpreter's tables are 14.0 and the character dates
    // from 15.0. Every other mismatch is counted.
    if (py_unicode == "14.0.0" && new_in_15) {
      ++allowed;
      continue;
    }
    if (++differ <= 20) ADD_FAILURE() << "U+" << std::hex << cp << ": " << ours << " vs " << theirs;
  }
  EXPECT_EQ(differ, 0u);
  // The examples of unassigned, format and private-use characters.
  EXPECT_EQ(lv::pyfmt::repr_str("\xcd\xb8"), "'\\u0378'");
  EXPECT_EQ(lv::pyfmt::repr_str("\xd8\x80"), "'\\u0600'");
  EXPECT_EQ(lv::pyfmt::repr_str("\xee\x80\x80"), "'\\ue000'");
  // With 14.0 tables at least one character new in 15.0 is expected to be quoted differently, so a
  // zero count here fails.
  if (py_unicode == "14.0.0") {
    EXPECT_GT(allowed, 0u);
  }
}

// Pins the error paths. round_to_int throws domain_error for NaN, infinity and 1e19, but -2^63 is
// exactly representable and converts. format_fixed rejects a negative digit count. Rounding
// DBL_MAX to the nearest 10^308 overflows. round passes NaN through, and -0.001 rounded to one
// digit keeps its sign as -0.0.
TEST(PyFmt, ErrorsWherePythonRaises) {
  EXPECT_THROW(lv::pyfmt::round_to_int(std::nan("")), std::domain_error);
  EXPECT_THROW(lv::pyfmt::round_to_int(-HUGE_VAL), std::domain_error);
  EXPECT_THROW(lv::pyfmt::round_to_int(1e19), std::domain_error);
  EXPECT_EQ(lv::pyfmt::round_to_int(-9.223372036854775808e18), INT64_MIN);
  EXPECT_THROW(lv::pyfmt::format_fixed(1.0, -1), std::invalid_argument);
  EXPECT_THROW(lv::pyfmt::round(DBL_MAX, -308), std::overflow_error);
  EXPECT_TRUE(std::isnan(lv::pyfmt::round(std::nan(""), 2)));
  EXPECT_TRUE(std::signbit(lv::pyfmt::round(-0.001, 1)));
}

}  // namespace
