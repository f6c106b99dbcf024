/*
 * Checks the pyjson reader and writer against a Python interpreter used as the oracle. Each
 * cross-check sends values or texts to a Python script run through lv::process::run and reads back
 * length-prefixed records of json.dumps output, one per writer form. It then compares each record
 * byte for byte with dumps under the matching DumpOptions. The C++ forms() and the prelude's
 * forms() must list the same forms in the same order, because records are matched to forms by
 * index alone. Other tests pin down Int versus Float, parse errors with their byte positions, NaN
 * refusal in the writer, the object API and load_file.
 */
#include "support/pyjson.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace {

using lv::pyjson::DumpOptions;
using lv::pyjson::ParseError;
using lv::pyjson::ParseOptions;
using lv::pyjson::Value;

// Every form the writer must reproduce. Python gets the same list as
// keyword arguments, in this order.
struct Form {
  // indent -1 stands for Python's indent=None; empty separators mean DumpOptions' defaults,
  // matching the Python forms that pass no separators.
  int indent;
  bool ensure_ascii;
  bool sort_keys;
  std::string item_sep, key_sep;
};

// Four indents times two ensure_ascii times two sort_keys gives 16 default-separator forms, plus
// two with explicit separators: 18 in all, in the prelude's order.
std::vector<Form> forms() {
  std::vector<Form> f;
  for (int indent : {-1, 0, 1, 2})
    for (bool ascii : {true, false})
      for (bool sort : {false, true}) f.push_back({indent, ascii, sort, "", ""});
  // Python's separators=(",", ":") with default indent and sort_keys: compact text with no spaces
  // at all.
  f.push_back({-1, true, false, ",", ":"});
  // An unusual key separator together with indentation shows that key_separator is written exactly
  // as given.
  f.push_back({2, false, true, ", ", " = "});
  return f;
}

// allow_nan keeps its default of true, so the NaN and Infinity values in the corpora are written
// rather than refused.
DumpOptions options(const Form& f) {
  DumpOptions o;
  o.indent = f.indent;
  o.ensure_ascii = f.ensure_ascii;
  o.sort_keys = f.sort_keys;
  o.item_separator = f.item_sep;
  o.key_separator = f.key_sep;
  return o;
}

// Python code that defines forms() the same way and emit(text) that writes a
// length-prefixed record. With ensure_ascii=False our writer escapes lone
// surrogates (Python's text could not be stored as UTF-8), so the oracle does
// the same before encoding.
const char* kPrelude = R"PY(
import sys, json, re
def forms():
    f = []
    for indent in (None, 0, 1, 2):
        for ascii in (True, False):
            for sort in (False, True):
                f.append(dict(indent=indent, ensure_ascii=ascii, sort_keys=sort))
    f.append(dict(ensure_ascii=True, separators=(",", ":")))
    f.append(dict(indent=2, ensure_ascii=False, sort_keys=True, separators=(", ", " = ")))
    return f
def emit(text):
    text = re.sub('[\ud800-\udfff]', lambda m: '\\u%04x' % ord(m.group()), text)
    b = text.encode('utf-8')
    sys.stdout.buffer.write(b'%d\n' % len(b) + b)
def read_records():
    data, pos, out = sys.stdin.buffer.read(), 0, []
    while pos < len(data):
        nl = data.index(b'\n', pos)
        n = int(data[pos:nl])
        out.append(data[nl + 1:nl + 1 + n])
        pos = nl + 1 + n
    return out
def dump_all(v):
    for kw in forms():
        emit(json.dumps(v, **kw))
)PY";

// One length-prefixed record, as emit() writes and records() reads them.
std::string record(const std::string& s) {
  // A decimal byte count, a newline, then the raw bytes; the count rather than a delimiter ends
  // the record, so payloads may hold newlines. For example, "ab" becomes "2\nab".
  return std::to_string(s.size()) + "\n" + s;
}

// Reads the length-prefixed records emit() wrote.
std::vector<std::string> records(const std::string& out) {
  std::vector<std::string> recs;
  size_t pos = 0;
  // A prefix with no newline after it ends the loop and drops the rest; substr clamps n, so a
  // truncated last record comes back short instead of throwing.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;
    // The digits between pos and the newline are the payload's length; std::stoul throws if they
    // are not a number.
    size_t n = std::stoul(out.substr(pos, nl - pos));
    recs.push_back(out.substr(nl + 1, n));
    // The next record's length prefix starts right after this payload.
    pos = nl + 1 + n;
  }
  return recs;
}

std::vector<std::string> python_records(const std::string& body, const std::string& input) {
  // The interpreter gets the prelude followed by the test's body as one -c script, and `input` on
  // stdin.
  auto r = lv::process::run({LV_PYTHON, "-c", std::string(kPrelude) + body}, input);
  // A failed run is reported with Python's stderr but is not fatal, so whatever records stdout
  // holds are still parsed and compared.
  EXPECT_EQ(r.status, 0) << r.err;
  return records(r.out);
}

// Compares our dumps of v in every form with Python's records starting at rec.
void expect_forms(const Value& v, const std::vector<std::string>& recs, size_t rec,
                  const std::string& what) {
  auto fs = forms();
  // A fatal assertion here leaves only this helper; the calling test goes on to the next value.
  ASSERT_LE(rec + fs.size(), recs.size());
  for (size_t k = 0; k < fs.size(); ++k) {
    EXPECT_EQ(lv::pyjson::dumps(v, options(fs[k])), recs[rec + k])
        << what << ", form #" << k << " (indent " << fs[k].indent << ", ensure_ascii "
        << fs[k].ensure_ascii << ", sort_keys " << fs[k].sort_keys << ")";
  }
}

// Python builds the values; each goes through our reader (from Python's
// default text) and our writer in every form.
TEST(PyJson, PythonCorpusThroughOurReaderAndWriter) {
  // The corpus includes floats near where Python's repr switches between fixed and exponent
  // notation, int and double extremes, lone and paired surrogates, and keys that sort differently
  // by code point. It also has a list nested 60 deep, built below as [v, {"x": 1.0}].
  const char* body = R"PY(
big = {"k%02d" % i: i * 0.5 for i in range(30, 0, -1)}
corpus = [
    None, True, False, 0, -1, 3, 3.0, -0.0, 0.0, 1e-05, 0.0001, 0.00011, 9.999e-05,
    1e16, 1e15, 9999999999999998.0, 1.5e16, 1e22, 1e21, 123456789012345678,
    -2**63, 2**63 - 1, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
    float('nan'), float('inf'), float('-inf'), 1 / 3, 100.0, 123.456, -1.5e-7,
    "", "plain", "quote\" backslash\\ slash/", "\x00\x01\x1f\x7f\b\f\n\r\t",
    "é ü 中文", "😀 𝄞 \U0010ffff", "\u2028\u2029\ufeff", "\ud800", "a\udfffb", "\udbff\ud800",
    [], {}, [[]], {"a": {}}, [{}, [], [[[]]]], {"": []},
    {"b": 1, "a": 2, "B": 3, "ä": 4, "aa": 5, "😀": 6, "\uffff": 7, "\ud800": 8, "\ue000": 9},
    {"é": [1, 2.5, {"z": None, "y": [True, False]}], "ctl\n\"": "x", "A": {"b": [], "a": {}}},
    [1e-05, [1e16, [0.1, [-0.0, [float('nan'), ["deep"]]]]]],
    big, [big, big],
]
v = []
for _ in range(60):
    v = [v, {"x": 1.0}]
corpus.append(v)
for v in corpus:
    emit(json.dumps(v))
    dump_all(v)
)PY";
  // This test sends nothing on stdin; Python builds every value itself.
  auto recs = python_records(body, "");
  // Nineteen records per value: Python's default json.dumps text, which our reader parses,
  // followed by the 18 forms our writer must reproduce.
  size_t per = 1 + forms().size();
  ASSERT_GT(recs.size(), 40 * per);
  // A remainder would mean Python stopped partway through a value's records.
  ASSERT_EQ(recs.size() % per, 0u);
  for (size_t i = 0; i < recs.size(); i += per) {
    // Both halves must agree: loads has to rebuild exactly what Python held, or our dumps of it
    // cannot match Python's dumps in every form.
    Value v = lv::pyjson::loads(recs[i]);
    expect_forms(v, recs, i + 1, "value " + recs[i].substr(0, 80));
  }
}

// Values built here (raw bytes, int extremes, -0.0, NaN) go to Python as our
// compact text; Python's dumps of what it read must equal ours in every form.
TEST(PyJson, OurValuesThroughPython) {
  // Member order starts as zeta, alpha; operator[] on the object appends "mid" as null, and the
  // next operator[] turns that null into an object holding "inner".
  Value obj = Value::object({{"zeta", -0.0}, {"alpha", Value::array({1, 2.0, "3"})}});
  obj["mid"]["inner"] = std::nan("");
  obj.set("zeta", 1e-05);  // replaced in place: keeps its first position
  std::vector<Value> corpus = {Value(INT64_MIN),
                               Value(INT64_MAX),
                               Value(size_t{42}),
                               Value(2.5f),
                               Value(-HUGE_VAL),
                               Value(DBL_MAX),
                               Value(DBL_TRUE_MIN),
                               Value("caf\xc3\xa9 \xf0\x9f\x98\x80"),
                               Value("bad \xff byte"),
                               Value("lone \xed\xa0\x80 surrogate"),
                               Value(std::string("nul\0x", 5)),
                               obj,
                               Value::array({Value::array(), Value::object(), Value()})};
  std::string input;
  // Default dumps uses ensure_ascii and escapes control characters, so no value's text holds a
  // line break that Python's splitlines would cut at.
  for (const auto& v : corpus) input += lv::pyjson::dumps(v) + "\n";
  const char* body = R"PY(
for line in sys.stdin.read().splitlines():
    dump_all(json.loads(line))
)PY";
  auto recs = python_records(body, input);
  // Only the 18 form records per value come back here; Python writes no default-text record in
  // this test.
  ASSERT_EQ(recs.size(), corpus.size() * forms().size());
  for (size_t i = 0; i < corpus.size(); ++i)
    expect_forms(corpus[i], recs, i * forms().size(), "value " + lv::pyjson::dumps(corpus[i]));
}

// Texts Python reads: duplicates, number forms, escapes, white space. Our
// loads + dumps must give what Python's loads + dumps gives.
TEST(PyJson, ReadsTextsAsPythonDoes) {
  // Forty members spread over keys k0..k24 repeat k0..k14, and a final k3 ends the object. For
  // example, i=25 writes k0 again with 25. Python keeps each key where it first appeared with the
  // last value given, so every form shows whether our reader does the same.
  std::string many = "{";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ",";
  many += "\"k3\": \"last\"}";
  // The texts cover duplicate keys, number spellings such as -0, 1E+2 and 1e400 (inf), escaped
  // surrogate pairs and lone surrogates, NaN literals surrounded by white space, and raw UTF-8.
  std::vector<std::string> texts = {
      R"({"b":1,"a":2,"b":3})",
      many,
      "[1, 1.0, 1e2, -0, -0.0, 1E+2, 1e-2, 1e400, -1e400, 1e-400, 0.1e1, 10.50]",
      R"(["\ud83d\ude00", "\ud800", "\udc00\ud800", "\ud800\u0041", "\u00e9\u00E9", "\/\b\f"])",
      " \n[NaN,Infinity,-Infinity]\t\r\n",
      R"({"a":[],"b":{},"c":[{}],"d":"caf)"
      "\xc3\xa9"
      R"("})",
      "-9223372036854775808",
      "\"\xf4\x8f\xbf\xbf\"",
  };
  std::string input;
  // These texts are sent as records rather than lines, because some of them hold raw newlines.
  for (const auto& t : texts) input += record(t);
  const char* body = R"PY(
for text in read_records():
    dump_all(json.loads(text.decode('utf-8')))
)PY";
  auto recs = python_records(body, input);
  ASSERT_EQ(recs.size(), texts.size() * forms().size());
  for (size_t i = 0; i < texts.size(); ++i)
    expect_forms(lv::pyjson::loads(texts[i]), recs, i * forms().size(), "text " + texts[i]);
}

TEST(PyJson, ReaderKeepsIntsApartFromFloats) {
  // -0 has neither a fraction nor an exponent, so it is read as the Int 0, while 3e0 is a Float
  // because of its exponent.
  Value v = lv::pyjson::loads("[3, 3.0, 3e0, -0]");
  EXPECT_TRUE(v.at(0).is_int());
  EXPECT_TRUE(v.at(1).is_float());
  EXPECT_TRUE(v.at(2).is_float());
  EXPECT_TRUE(v.at(3).is_int());
  EXPECT_FALSE(v.at(0) == v.at(1));
  // as_int refuses a Float even when its value is whole; as_double, on the other hand, accepts an
  // Int.
  EXPECT_THROW(v.at(1).as_int(), lv::pyjson::TypeError);
  EXPECT_EQ(v.at(0).as_double(), 3.0);
}

TEST(PyJson, UnsignedSixtyFourOnlyWhenAsked) {
  const ParseOptions u{.unsigned_64 = true};
  const Value v = lv::pyjson::loads(
      "[9223372036854775807, 9223372036854775808, "
      "18446744073709551615, -1]",
      u);
  EXPECT_TRUE(v.at(0).is_int64());
  EXPECT_TRUE(v.at(1).is_int());
  EXPECT_FALSE(v.at(1).is_int64());
  EXPECT_EQ(v.at(1).as_uint64(), 9223372036854775808ull);
  EXPECT_EQ(v.at(2).as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(v.at(2).as_double(), 18446744073709551616.0);
  EXPECT_THROW(v.at(1).as_int(), lv::pyjson::TypeError);
  EXPECT_THROW(v.at(3).as_uint64(), lv::pyjson::TypeError);
  EXPECT_EQ(v.at(0).as_uint64(), 9223372036854775807ull);
  EXPECT_EQ(lv::pyjson::dumps(v),
            "[9223372036854775807, 9223372036854775808, 18446744073709551615, -1]");
  EXPECT_EQ(v.at(1), Value::unsigned_64(9223372036854775808ull));
  EXPECT_EQ(Value::unsigned_64(5), Value(5));
  EXPECT_FALSE(v.at(1) == v.at(2));
  for (const char* t : {"18446744073709551616", "-9223372036854775809"})
    EXPECT_THROW(lv::pyjson::loads(t, u), ParseError) << t;
  EXPECT_THROW(lv::pyjson::loads("9223372036854775808"), ParseError);
}

// pos is the byte offset that ParseError::pos() must report.
struct BadText {
  std::string text;
  std::string message;  // a fragment of the error message
  size_t pos;
  // The cases marked false are not checked against Python, since Python accepts them: int
  // overflow, duplicate keys under strict_keys, and NaN under no_nan.
  bool python_refuses;  // false where we refuse what Python reads
  ParseOptions opt = {};
};

// Bad input: each text gives a ParseError naming the fault and its place.
TEST(PyJson, ReaderErrors) {
  ParseOptions strict_keys;
  strict_keys.refuse_duplicate_keys = true;
  ParseOptions no_nan;
  no_nan.allow_nan = false;
  // In "{} x" the stray x is byte 3, which is column 4 because columns start at 1. In "01" the
  // number is just 0, so the 1 at byte 1 is extra data. "[1, 2" fails at byte 5, the end of the
  // text. With 1001 brackets, the one at index 1000 is the first too deep. With 5000 braces, the
  // second brace is already no property name, so nesting depth is never reached.
  std::vector<BadText> table = {
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM", 0, true},
      {"{} x", "Extra data: line 1 column 4 (char 3)", 3, true},
      {"{}{}", "Extra data", 2, true},
      {"01", "Extra data", 1, true},
      {"[1,]", "Expecting value", 3, true},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes", 7, true},
      {"{1:2}", "Expecting property name", 1, true},
      {"{\"a\" 1}", "Expecting ':' delimiter", 5, true},
      {"[1 2]", "Expecting ',' delimiter", 3, true},
      {"", "Expecting value: line 1 column 1 (char 0)", 0, true},
      {"\n\n  x", "Expecting value: line 3 column 3 (char 4)", 4, true},
      {"-", "Expecting value", 0, true},
      {"nan", "Expecting value", 0, true},
      {"-NaN", "Expecting value", 0, true},
      {"[1, 2", "Expecting ',' delimiter", 5, true},
      {"\"\xff\"", "Invalid UTF-8", 1, true},
      {"\"\xc0\xaf\"", "Invalid UTF-8", 1, true},
      {"\"\xed\xa0\x80\"", "Invalid UTF-8", 1, true},
      {"\"ab\xe4\xb8\"", "Invalid UTF-8", 3, true},
      {"\"a\nb\"", "Invalid control character at", 2, true},
      {"\"abc", "Unterminated string starting at", 0, true},
      {"\"abc\\", "Unterminated string starting at", 0, true},
      {"\"\\x\"", "Invalid \\escape: 'x'", 1, true},
      {"\"\\u12\"", "Invalid \\uXXXX escape", 1, true},
      {"\"\\ud800\\u12\"", "Invalid \\uXXXX escape", 7, true},
      {"99999999999999999999", "does not fit in 64 bits", 0, false},
      {"[-9223372036854775809]", "does not fit in 64 bits", 1, false},
      {std::string(1001, '[') + std::string(1001, ']'), "Nesting deeper than 1000", 1000, true},
      {std::string(200000, '['), "Nesting deeper than 1000", 1000, true},
      {std::string(5000, '{'), "Expecting property name", 1, true},
      {"{\"a\":1,\"b\":2,\"a\":3}", "Duplicate key 'a'", 13, false, strict_keys},
      {"[NaN]", "Expecting value", 1, false, no_nan},
      {"-Infinity", "Expecting value", 0, false, no_nan},
  };
  std::string input;
  for (const auto& b : table) {
    input += record(b.text);
  }
  // Python must refuse the same texts (where we claim it does).
  const char* body = R"PY(
for text in read_records():
    try:
        json.loads(text.decode('utf-8'))
        emit('ok')
    except (ValueError, RecursionError):
        emit('refused')
)PY";
  // Invalid UTF-8 fails in text.decode, which raises UnicodeDecodeError, a subclass of ValueError,
  // so it also counts as refused.
  auto recs = python_records(body, input);
  ASSERT_EQ(recs.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const BadText& b = table[i];
    std::string shown = b.text.substr(0, 40);
    if (b.python_refuses) {
      EXPECT_EQ(recs[i], "refused") << shown;
    }
    try {
      // Every text must throw ParseError; the message has to contain the expected fragment and the
      // position must match exactly.
      lv::pyjson::loads(b.text, b.opt);
      ADD_FAILURE() << "accepted: " << shown;
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos)
          << shown << " -> " << e.what();
      EXPECT_EQ(e.pos(), b.pos) << shown << " -> " << e.what();
    }
  }
}

TEST(PyJson, WriterRefusesNanWhenAsked) {
  DumpOptions o;
  o.allow_nan = false;
  // With allow_nan off, finite values are still written normally, and 2 stays an Int with no ".0".
  EXPECT_EQ(lv::pyjson::dumps(Value::array({1.5, 2}), o), "[1.5, 2]");
  // The NaN nested inside an array is refused just as the top-level infinity below is.
  EXPECT_THROW(lv::pyjson::dumps(Value::array({1.5, std::nan("")}), o), lv::pyjson::TypeError);
  EXPECT_THROW(lv::pyjson::dumps(Value(HUGE_VAL), o), lv::pyjson::TypeError);
}

TEST(PyJson, ValueObjectApi) {
  Value v;
  // operator[] turns the default null into an object before inserting "b".
  v["b"] = 1;
  v["a"]["x"] = "y";
  // set replaces "b" in place, so "b" keeps position 0 even though its value is now a Float.
  v.set("b", 2.0);
  EXPECT_THROW(v.push_back(1), lv::pyjson::TypeError);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.as_object()[0].first, "b");
  EXPECT_TRUE(v.at("b").is_float());
  EXPECT_EQ(v.at("a").at("x").as_string(), "y");
  EXPECT_THROW(v.at("missing"), std::out_of_range);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_TRUE(v.erase("b"));
  // A second erase of the same key finds nothing and returns false.
  EXPECT_FALSE(v.erase("b"));
  EXPECT_EQ(lv::pyjson::dumps(v), R"({"a": {"x": "y"}})");
  // Dict equality ignores member order; 3 and 3.0 differ.
  EXPECT_EQ(lv::pyjson::loads(R"({"a":1,"b":[2]})"), lv::pyjson::loads(R"({"b":[2],"a":1})"));
  EXPECT_FALSE(lv::pyjson::loads(R"({"a":1})") == lv::pyjson::loads(R"({"a":1.0})"));
  Value arr;
  // push_back turns the default null into an array first.
  arr.push_back(1);
  EXPECT_THROW(arr.at(1), std::out_of_range);
  EXPECT_THROW(arr["k"], lv::pyjson::TypeError);
  // 2^63 is one above INT64_MAX, so the unsigned constructor throws instead of wrapping.
  EXPECT_THROW(Value(uint64_t{1} << 63), lv::pyjson::TypeError);
}

TEST(PyJson, LoadFileNamesThePath) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "lv_pyjson_test";
  fs::create_directories(dir);
  std::string good = (dir / "good.json").string(), bad = (dir / "bad.json").string();
  // Each temporary ofstream is flushed and closed at the end of its statement, so the file is
  // complete before load_file reads it.
  std::ofstream(good) << "{\"a\": [1, 2.5]}\n";
  std::ofstream(bad) << "{\"a\": }";
  EXPECT_EQ(lv::pyjson::load_file(good).at("a").at(1).as_double(), 2.5);
  try {
    lv::pyjson::load_file(bad);
    ADD_FAILURE() << "bad file accepted";
  } catch (const ParseError& e) {
    EXPECT_NE(std::string(e.what()).find(bad + ": Expecting value"), std::string::npos) << e.what();
    // Byte 6 is the closing brace where a value was expected; the message is also prefixed with
    // the path.
    EXPECT_EQ(e.pos(), 6u);
  }
  std::string missing = (dir / "missing.json").string();
  try {
    lv::pyjson::load_file(missing);
    ADD_FAILURE() << "missing file read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // A directory is not a regular file and is refused before any read.
  EXPECT_THROW(lv::pyjson::load_file(dir.string()), std::runtime_error);
  // A device is refused at once, not read for gigabytes and then called bad JSON.
  try {
    lv::pyjson::load_file("/dev/zero");
    ADD_FAILURE() << "/dev/zero read";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/zero: not a regular file"), std::string::npos)
        << e.what();
  }
  // The assertions above are nonfatal, so the temporary directory is removed even when some of
  // them fail.
  fs::remove_all(dir);
}

}  // namespace
