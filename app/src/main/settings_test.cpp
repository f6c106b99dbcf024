/*
 * Checks settings.cpp against fixed texts and against Python's json module. The writer test sends
 * seeded random records to a Python script as hex and hex-float fields. It compares the script's
 * json.dump bytes with settings_text, then reads each text back. The reader table lists texts
 * parse_settings must accept or reject, and the file tests run load_settings and save_settings in
 * fresh folders, including files that hold non-finite numbers.
 */
#include "app/src/main/settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;

// Python's layout for the defaults: a two-space indent, members in kKeys order, and whole floats
// keeping ".0". Sixteen members plus the two braces make the eighteen lines.
constexpr const char* kDefaultsText =
    "{\n"
    "  \"camera\": \"\",\n"
    "  \"logo\": \"\",\n"
    "  \"size\": 1.0,\n"
    "  \"side\": 0.0,\n"
    "  \"tint\": \"original\",\n"
    "  \"fps\": 30,\n"
    "  \"setup_done\": false,\n"
    "  \"clothes_on\": true,\n"
    "  \"height\": 0.0,\n"
    "  \"plate\": \"none\",\n"
    "  \"wall_on\": false,\n"
    "  \"wall_logo\": \"\",\n"
    "  \"wall_size\": 0.16,\n"
    "  \"wall_x\": -1.0,\n"
    "  \"wall_y\": -1.0,\n"
    "  \"wall_plate\": \"none\"\n"
    "}";

TEST(SettingsFile, DefaultsAreTheEighteenLines) {
  EXPECT_EQ(settings_text(settings_defaults()), kDefaultsText);
  EXPECT_EQ(parse_settings(kDefaultsText), settings_defaults());
}

// Two lowercase digits per byte, so "é" (bytes c3 a9) gives "c3a9". bytes.fromhex undoes it, which
// lets NUL, tabs and newlines cross the pipe without breaking the space-separated lines.
std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// %a prints the exact binary value, e.g. 0.5 as 0x1p-1, and float.fromhex reads it back without
// rounding, so both sides format the same double.
std::string float_hex(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// Python's json.dump(obj, f, indent=2, ensure_ascii=False) is the oracle for
// the file's bytes.
TEST(SettingsFile, WriterMatchesPythonOnSeededRecords) {
  std::mt19937_64 rng(17);
  // The pieces include characters json.dump escapes (quote, backslash, control bytes, NUL) and
  // ones it keeps raw under ensure_ascii=False (Cyrillic, é, an emoji, U+2028). They also include
  // '/', which it leaves unescaped.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\b",
                                           "\t",
                                           "\n",
                                           "\f",
                                           "\r",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "Мой логотип",
                                           "é",
                                           "😀",
                                           "\xe2\x80\xa8",
                                           "C:\\logos\\x.png",
                                           "'",
                                           "<>&",
                                           "~"};
  // Values on either side of where Python's repr turns to exponent form (1e-4 versus 1e-05, and
  // 1e16), plus the smallest subnormal, the largest double, negative zero and 0.1 + 0.2, which
  // needs seventeen digits.
  const std::vector<double> numbers = {
      0.1 + 0.2,    1e-7,  1e22, 1.0,  -1.0, 0.0,    -0.0,
      0.16,         1e-05, 1e16, 1e-4, 0.5,  5e-324, 1.7976931348623157e308,
      123456789.123};
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto number = [&] {
    // One draw in three is an arbitrary double in [-2, 2). Every value is finite, so file_object
    // passes it through unchanged and Python formats the same number.
    if (rng() % 3 == 0) return std::uniform_real_distribution<double>(-2, 2)(rng);
    return numbers[rng() % numbers.size()];
  };
  std::vector<Settings> records;
  std::string input;
  for (int i = 0; i < 60; ++i) {
    Settings s;
    s.camera = text(), s.logo = text(), s.size = number(), s.side = number(), s.tint = text();
    s.fps = static_cast<uint32_t>(rng() % 3 == 0 ? 4294967295u : rng() % 100);
    s.setup_done = rng() % 2, s.clothes_on = rng() % 2, s.height = number(), s.plate = text();
    s.wall_on = rng() % 2, s.wall_logo = text(), s.wall_size = number(), s.wall_x = number();
    s.wall_y = number(), s.wall_plate = text();
    records.push_back(s);
    // Sixteen space-separated fields in file order; hex and %a output never contain spaces.
    input += hex(s.camera) + " " + hex(s.logo) + " " + float_hex(s.size) + " " + float_hex(s.side) +
             " " + hex(s.tint) + " " + std::to_string(s.fps) + " " + (s.setup_done ? "1" : "0") +
             " " + (s.clothes_on ? "1" : "0") + " " + float_hex(s.height) + " " + hex(s.plate) +
             " " + (s.wall_on ? "1" : "0") + " " + hex(s.wall_logo) + " " + float_hex(s.wall_size) +
             " " + float_hex(s.wall_x) + " " + float_hex(s.wall_y) + " " + hex(s.wall_plate) + "\n";
  }
  // Rebuilds each record as a dict in the same key order, dumps it with the options settings_text
  // must match, and prints the UTF-8 bytes as hex so the comparison is byte for byte.
  const char* script = R"(
import io, json, sys
for line in sys.stdin.read().splitlines():
    f = line.split(" ")
    t = lambda h: bytes.fromhex(h).decode("utf-8")
    n = float.fromhex
    b = lambda x: x == "1"
    obj = {"camera": t(f[0]), "logo": t(f[1]), "size": n(f[2]), "side": n(f[3]),
           "tint": t(f[4]), "fps": int(f[5]), "setup_done": b(f[6]), "clothes_on": b(f[7]),
           "height": n(f[8]), "plate": t(f[9]), "wall_on": b(f[10]), "wall_logo": t(f[11]),
           "wall_size": n(f[12]), "wall_x": n(f[13]), "wall_y": n(f[14]), "wall_plate": t(f[15])}
    out = io.StringIO()
    json.dump(obj, out, indent=2, ensure_ascii=False)
    print(out.getvalue().encode("utf-8").hex())
)";
  // The records go in on standard input; a nonzero status fails the test and shows the script's
  // error output.
  const process::RunResult r = process::run({LV_PYTHON, "-c", script}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string want;
  for (const Settings& s : records) {
    ASSERT_TRUE(std::getline(lines, want));
    const std::string ours = settings_text(s);
    EXPECT_EQ(hex(ours), want) << ours;
    EXPECT_EQ(parse_settings(ours), s) << ours;  // read back unchanged
  }
}

// The table checks only acceptance; the lines after it check what accepted texts yield.
TEST(SettingsFile, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A "}]" inside a string must not end the scanned value. An unknown key may repeat, since only
  // known keys are tracked. NaN as size is accepted and leaves the default, while [Infinity] fails
  // because a list is not a number.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"only size", R"({"size": 1.2})", true},
      {"integer size", R"({"size": 1})", true},
      {"fps at the top of u32", R"({"fps": 4294967295})", true},
      {"unknown nested key",
       R"({"a": 1, "x": {"y": [1, {"z": null}], "s": "}]"}, "tint": "black"})", true},
      {"white space after", "{}  \r\n\t", true},
      {"unknown key twice", R"({"x": 1, "x": 2})", true},
      {"array form", R"(["cam", "/l.png", 1.5])", true},
      {"escaped key", R"({"\u0074int": "white"})", true},
      {"fps 30.0", R"({"fps": 30.0})", false},
      {"fps 3e1", R"({"fps": 3e1})", false},
      {"fps -0", R"({"fps": -0})", false},
      {"fps -1", R"({"fps": -1})", false},
      {"fps above u32", R"({"fps": 4294967296})", false},
      {"size as a string", R"({"size": "1.2"})", false},
      {"camera null", R"({"camera": null})", false},
      {"size twice", R"({"size": 1.2, "size": 1.3})", false},
      {"escaped duplicate", R"({"size": 1.2, "\u0073ize": 1.3})", false},
      {"flag as number", R"({"wall_on": 1})", false},
      {"trailing text", "{} x", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"null text", "null", false},
      {"a number", "3", false},
      {"NaN size", R"({"size": NaN})", true},
      {"Infinity in a list", R"({"size": [Infinity]})", false},
      {"seventeen elements",
       R"(["", "", 1, 0, "original", 30, false, true, 0, "none", false, "", 0.16, -1, -1, "none", 1])",
       false},
      {"bad utf-8", "{\"camera\": \"\xff\"}", false},
      {"empty", "", false},
      {"cut file", R"({"camera": "a", "lo)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_settings(c.text).has_value(), c.ok) << c.name;

  // Nested unknown members are skipped, the integer 1 reads as size 1.0, and untouched fields such
  // as wall_size keep 0.16.
  Settings s = *parse_settings(R"({"a": {"b": []}, "size": 1, "tint": "black", "fps": 45})");
  EXPECT_EQ(s.size, 1.0);
  EXPECT_EQ(s.tint, "black");  // kept as read, also when the page offers other words
  EXPECT_EQ(s.fps, 45u);
  EXPECT_EQ(s.wall_size, 0.16);
  // Three elements fill camera, logo and size by position; tint, the fifth field, stays
  // "original".
  s = *parse_settings(R"(["cam", "/l.png", 1.5])");
  EXPECT_EQ(s.camera, "cam");
  EXPECT_EQ(s.size, 1.5);
  EXPECT_EQ(s.tint, "original");
  EXPECT_EQ(parse_settings(R"({"\u0074int": "white"})")->tint, "white");
}

// Files an older build wrote with Infinity keep every other choice, and no
// non-finite number is ever written back.
TEST(SettingsFile, NonFiniteNumbersGiveTheirKeysDefault) {
  const fs::path dir = lv::testing::fresh_test_dir("lva_settings_inf");
  const std::string path = (dir / "settings.json").string();
  fileio::write_atomic(path, R"({"size": Infinity, "side": -Infinity, "height": NaN,)"
                             R"( "wall_size": 1e400, "wall_x": -1e400, "fps": Infinity,)"
                             R"( "camera": "cam", "setup_done": true, "wall_y": 0.5, "x": NaN})");
  // Only the three finite known values change the defaults. Every non-finite known key keeps its
  // default, fps and 1e400 included, and the unknown "x" is skipped.
  Settings want;
  want.camera = "cam";
  want.setup_done = true;
  want.wall_y = 0.5;
  EXPECT_EQ(load_settings(path), want);
  // Element 2 is size, so 1e400 leaves it at 1.0; element 3 sets side to 0.25.
  const auto array = parse_settings(R"(["cam", "/l.png", 1e400, 0.25])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->size, 1.0);
  EXPECT_EQ(array->side, 0.25);

  // Saving writes the defaults 1.0 and -1.0 in place of the infinite size and the NaN wall_x.
  // These are the values want holds, so the file reads back as want.
  Settings bad = want;
  bad.size = std::numeric_limits<double>::infinity();
  bad.wall_x = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(save_settings(path, bad));
  const std::string text = fileio::read_file(path);
  EXPECT_EQ(text.find("Infinity"), std::string::npos) << text;
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
  EXPECT_EQ(load_settings(path), want);
  EXPECT_EQ(pyjson::dumps(settings_to_json(bad)).find("Infinity"), std::string::npos);
}

TEST(SettingsFile, LoadAndSave) {
  const fs::path dir = lv::testing::fresh_test_dir("lva_settings");
  const std::string path = (dir / "sub" / "settings.json").string();
  EXPECT_EQ(load_settings(path), settings_defaults());
  EXPECT_FALSE(fs::exists(path));  // reading never writes

  Settings s;
  s.logo = "/a \"b\"\\c/Мой.png";
  s.side = -0.2;
  ASSERT_TRUE(save_settings(path, s));  // creates the folder
  EXPECT_EQ(load_settings(path), s);
  // Only the settings file is in the folder after the save.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator{}), 1);

  // A duplicate size rejects the file whole, so its setup_done true is lost too.
  fileio::write_atomic(path, R"({"size": 1.2, "size": 1.3, "setup_done": true})");
  EXPECT_EQ(load_settings(path), settings_defaults());  // rejected whole
  // Saving after the folder is gone must create it again.
  fs::remove_all(dir / "sub");
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(load_settings(path), s);
}

TEST(SettingsFile, StateObjectIsSortedByName) {
  // Default DumpOptions give one line with ", " and ": " separators. Sorted by name, "clothes_on"
  // comes before "fps" and "wall_logo" before "wall_on".
  const std::string text = pyjson::dumps(settings_to_json(settings_defaults()));
  EXPECT_EQ(
      text,
      R"({"camera": "", "clothes_on": true, "fps": 30, "height": 0.0, "logo": "", )"
      R"("plate": "none", "setup_done": false, "side": 0.0, "size": 1.0, "tint": "original", )"
      R"("wall_logo": "", "wall_on": false, "wall_plate": "none", "wall_size": 0.16, )"
      R"("wall_x": -1.0, "wall_y": -1.0})");
}

}  // namespace
}  // namespace lv::app
