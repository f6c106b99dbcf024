/*
 * Checks that clean_cap gives a usable factor for every state of the side file: absent, each text
 * in a table written to the same path and read back, and a directory in the file's place.
 */
#include "engine/lumivarn_engine/wrap/landmarks/clean_cap.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/fileio.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

namespace fs = std::filesystem;

TEST(CleanCap, AlwaysAUsableFactor) {
  lv::testing::TempDir dir("landmarks_cap");
  const std::string run = dir.path().string();
  EXPECT_EQ(clean_cap(run), 1.0) << "no file";
  fs::create_directories(dir / names::artifacts_dir);
  const std::string file = (dir / names::artifacts_dir / names::CLEAN_CAP_FILE).string();
  // The cases cover both clamp ends and the exact bounds, the NaN and Infinity literals, booleans,
  // non-numeric members, an extra key, and documents that fail to parse or are not objects.
  struct {
    const char* text;
    double cap;
  } cases[] = {
      {"{}", 1.0},
      {R"({"scale": 0.5})", 0.5},
      {R"({"scale": 0.01})", 0.05},
      {R"({"scale": 0})", 0.05},
      {R"({"scale": -3})", 0.05},
      {R"({"scale": 0.05})", 0.05},
      {R"({"scale": 1.0})", 1.0},
      {R"({"scale": 1.7})", 1.0},
      {R"({"scale": 2})", 1.0},
      {R"({"scale": NaN})", 0.05},
      {R"({"scale": Infinity})", 1.0},
      {R"({"scale": "0.5"})", 1.0},
      {R"({"scale": null})", 1.0},
      {R"({"scale": [0.5]})", 1.0},
      {R"({"scale": false})", 0.05},
      {R"({"scale": true})", 1.0},
      {R"({"other": 0.2, "scale": 0.3})", 0.3},
      {R"({"scale": 0.)", 1.0},
      {"\xff\xfe", 1.0},
      {"[0.5]", 1.0},
      {"0.5", 1.0},
  };
  for (const auto& c : cases) {
    // Each write replaces the previous content, so every case is read on its own.
    fileio::write_atomic(file, c.text);
    EXPECT_EQ(clean_cap(run), c.cap) << c.text;
  }
  fs::remove(file);
  // exists is true for the directory but loading it fails, and that failure falls back to 1.0.
  fs::create_directory(file);
  EXPECT_EQ(clean_cap(run), 1.0) << "a folder at the path";
}

}  // namespace
}  // namespace lv::landmarks
