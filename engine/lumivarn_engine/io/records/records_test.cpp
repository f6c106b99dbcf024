/*
 * Tests the run-folder records against Python's json module and checks their file behaviour. A
 * fixture gives each test a fresh folder and writes input files byte for byte. The write forms are
 * compared with what the interpreter named by LV_PYTHON prints for the same text. Other tests
 * check that reads keep the kind and order of members, that bad files fail, that an interrupted or
 * failed write leaves no partial file, and that NamedOptions values do not share options.
 */
#include "engine/lumivarn_engine/io/records/records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace fs = std::filesystem;
using lv::pyjson::Value;
using namespace lv::records;

namespace {

// A new folder for each test, removed afterwards, so the file names can repeat across tests.
class Records : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lv::testing::fresh_test_dir("lve_records"); }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode writes the bytes exactly as given (no newline translation), which the BOM and
  // bad-UTF-8 cases need.
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string slurp(const fs::path& p) { return lv::fileio::read_file(p.string()); }
  fs::path dir_;
};

// What Python's json module writes for the same document.
std::string python_dumps(const std::string& json_text, const std::string& indent) {
  // Python parses the same text and dumps it with the given indent, taken as Python source ("None"
  // for the compact form), so both sides start from one document.
  auto r = lv::process::run(
      {LV_PYTHON, "-c",
       "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=" +
           indent + "))"},
      json_text);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

// Every write form against Python's json.dumps on documents read from files.
TEST_F(Records, WriteMatchesPython) {
  // The document covers a non-BMP character as a surrogate pair, 3.0 kept as a float, exponents,
  // NaN, -Infinity, -0.0, empty containers, control characters, a large integer and 0.1.
  const std::string doc =
      R"({"source": "clip \u00e9\ud83d\ude00.mp4", "seed_frame": 3.0, "logo_quad": [[1, 2.5], [1e-05, 1e16]],)"
      R"( "extra": {"nan": NaN, "inf": -Infinity, "neg0": -0.0, "e": {}, "l": [], "n": null, "t": true},)"
      R"( "tab": "a\tb\"\\\u0001", "big": 12345678901234, "f": 0.1})";
  struct Case {
    std::optional<int> indent;
    std::string py_indent;
  };
  // Indent -1 is compared with Python's own -1, and nullopt with None (the compact form).
  for (const Case& c :
       {Case{1, "1"}, Case{2, "2"}, Case{0, "0"}, Case{-1, "-1"}, Case{std::nullopt, "None"}}) {
    auto in = file("in.json", doc);
    SourceRecord rec = SourceRecord::read(in);
    rec.write(dir_ / "src.json", c.indent);
    RunResultRecord run = RunResultRecord::read(in);
    run.write(dir_ / "run.json", c.indent);
    std::string want = python_dumps(doc, c.py_indent);
    EXPECT_EQ(slurp(dir_ / "src.json"), want) << "indent " << c.py_indent;
    EXPECT_EQ(slurp(dir_ / "run.json"), want) << "indent " << c.py_indent;
  }
  // The default indent is one space per level.
  SourceRecord::read(file("c.json", doc)).write(dir_ / "d.json");
  EXPECT_EQ(slurp(dir_ / "d.json"), python_dumps(doc, "1"));

  // Quads: compact on one line, ", " between points and coordinates.
  QuadsRecord q{
      Value::object({{"7", Value::array({Value::array({1, 2.5}), Value::array({3.0, -4})})}})};
  // 3.0 must stay "3.0" and -4 must stay an integer: the writer keeps each number's kind.
  q.write(dir_ / "q.json");
  EXPECT_EQ(slurp(dir_ / "q.json"), R"({"7": [[1, 2.5], [3.0, -4]]})");
}

TEST_F(Records, ReadBackKeepsMembersKindsAndOrder) {
  auto p =
      file("s.json", R"({"zeta": 1, "seed_frame": 3.0, "source": "caf\u00e9", "best_attempt": "2",)"
                     R"( "alpha": [NaN], "status": "ok"})");
  SourceRecord s = SourceRecord::read(p);
  ASSERT_TRUE(s.seed_frame());
  // seed_frame() hands back the stored 3.0 as a float; the accessor converts nothing.
  EXPECT_TRUE(s.seed_frame()->is_float());  // 3.0 stays a float
  EXPECT_EQ(s.seed_frame()->as_double(), 3.0);
  EXPECT_EQ(s.source()->as_string(), "caf\xc3\xa9");
  EXPECT_FALSE(s.logo_quad());

  RunResultRecord r = RunResultRecord::read(p);
  EXPECT_TRUE(r.best_attempt()->is_string());  // nothing converts
  EXPECT_EQ(r.status()->as_string(), "ok");
  EXPECT_FALSE(r.video());

  // Write and read again: same document, same member order, ASCII-only file.
  s.write(dir_ / "o.json");
  std::string text = slurp(dir_ / "o.json");
  for (unsigned char ch : text) ASSERT_LT(ch, 0x80);
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  SourceRecord back = SourceRecord::read(dir_ / "o.json");
  ASSERT_EQ(back.data.size(), s.data.size());
  // Keys come back in file order, not sorted.
  for (size_t i = 0; i < s.data.as_object().size(); ++i) {
    EXPECT_EQ(back.data.as_object()[i].first, s.data.as_object()[i].first);
  }
  EXPECT_TRUE(std::isnan(back.data.at("alpha").at(0).as_double()));
  // Index 4 is "alpha" (zeta, seed_frame, source, best_attempt, alpha), whose NaN would make the
  // whole records unequal.
  back.data.as_object()[4].second = Value::array();  // NaN != NaN; compare the rest
  s.data.as_object()[4].second = Value::array();
  EXPECT_EQ(back, s);
}

TEST_F(Records, EmptyObjectAndNonObjectData) {
  SourceRecord s = SourceRecord::read(file("e.json", " {} \n"));
  EXPECT_FALSE(s.source());
  EXPECT_FALSE(s.seed_frame());
  EXPECT_FALSE(s.logo_quad());
  RunResultRecord r = RunResultRecord::read(file("e2.json", "{}"));
  EXPECT_FALSE(r.status() || r.best_attempt() || r.video());

  // Any JSON value is accepted as data; accessors then fail.
  RunResultRecord arr = RunResultRecord::read(file("a.json", "[1, 2]"));
  EXPECT_TRUE(arr.data.is_array());
  EXPECT_THROW(arr.status(), lv::pyjson::TypeError);
  // A record built in memory around a plain number fails the same way as one read from a file.
  EXPECT_THROW(SourceRecord{Value(3)}.source(), lv::pyjson::TypeError);
}

// An empty file, two documents, a leading BOM, an invalid UTF-8 byte, a cut-off array and a bare
// lowercase nan must all fail. Both read paths that use read_document are checked.
TEST_F(Records, ReadFailures) {
  struct Bad {
    const char* name;
    std::string text;
  };
  for (const Bad& b :
       {Bad{"empty", ""}, Bad{"trailing", "{} {}"}, Bad{"bom", "\xef\xbb\xbf{}"},
        Bad{"utf8", "{\"a\": \"\xff\"}"}, Bad{"cut", "{\"a\": [1, 2"}, Bad{"word", "nan"}}) {
    auto p = file(std::string(b.name) + ".json", b.text);
    EXPECT_ANY_THROW(SourceRecord::read(p)) << b.name;
    EXPECT_ANY_THROW(QuadsRecord::read(p)) << b.name;
  }
  EXPECT_ANY_THROW(RunResultRecord::read(dir_ / "missing.json"));
}

// write() replaces atomically: an existing file survives a failed write whole.
TEST_F(Records, WriteIsAtomic) {
  // The old contents are replaced whole, and the default indent of 1 gives one space per level
  // with no final newline.
  auto p = file("r.json", "{\"status\": \"old\"}");
  RunResultRecord{Value::object({{"status", "new"}})}.write(p);
  EXPECT_EQ(slurp(p), "{\n \"status\": \"new\"\n}");

  // A target that cannot be replaced (a folder): fails, and the folder stays.
  fs::create_directories(dir_ / "busy.json" / "inner");
  EXPECT_ANY_THROW(RunResultRecord{Value::object()}.write(dir_ / "busy.json"));
  EXPECT_TRUE(fs::is_directory(dir_ / "busy.json" / "inner"));
  fs::remove_all(dir_ / "busy.json");

  // A folder that does not exist: fails, and nothing is left behind.
  EXPECT_ANY_THROW(RunResultRecord{Value::object()}.write(dir_ / "no" / "r.json"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);  // only r.json: no temp file left
}

// Each default options mapping is its own object, and copying a record copies its mapping.
TEST(NamedOptionsTest, EachRecordOwnsItsOptions) {
  NamedOptions a{1, "fast"};
  NamedOptions b{1, "fast"};
  EXPECT_EQ(a, b);
  a.options["crf"] = 18;
  EXPECT_TRUE(b.options.is_object());
  EXPECT_EQ(b.options.size(), 0u);
  EXPECT_NE(a, b);
  NamedOptions c = a;  // a copy, not a shared mapping
  c.options["crf"] = 20;
  EXPECT_EQ(a.options.at("crf").as_int(), 18);
  c.k = 2;
  c.name = "slow";
  EXPECT_EQ(c.name, "slow");
}
