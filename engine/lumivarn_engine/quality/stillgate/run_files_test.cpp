/*
 * Tests the run-folder readers against hand-built temporary folders. They cover the order in which
 * case files decide is_vehicle_case, how seams are filtered from wrap archives, and how grid
 * archives are reshaped and sliced. They also check that motion_cache_key agrees with a Python
 * reference and that cached_object_motion touches nothing when it has no frames. Each case gets a
 * fresh TempDir, so files written for one case never affect the next.
 */
#include "engine/lumivarn_engine/quality/stillgate/run_files.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/stillgate/testing/judge_runs.hpp"
#include "support/npz.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::stillgate {
namespace {

using pyjson::Value;

// Each row gives the text of both case files, whether a wrap archive exists, and the expected
// answer. The rows cover fallback to the second file, the choice between "auto" and the record's
// own object, and word matching of the object name.
TEST(VehicleCase, CaseFilesDecideInOrder) {
  struct Case {
    const char* what;
    const char* first;   // case_file text, nullptr: absent
    const char* second;  // alt_case_file text
    bool wrap;
    bool vehicle;
  };
  const Case cases[] = {
      {"no case file", nullptr, nullptr, false, true},
      {"wrap archive beats a boat", R"({"object": "boat"})", nullptr, true, true},
      {"first file decides", R"({"object": "Sofa"})", R"({"object": "car"})", false, false},
      {"unparsable first", "{nope", R"({"object": "Red sedan"})", false, true},
      {"no object text in the first", R"({"auto": {}, "object": ""})", R"({"object": "boat"})",
       false, false},
      {"no object anywhere", R"({"auto": null})", R"({"case": {}})", false, true},
      {"empty auto object, record decides", R"({"auto": {"object": ""}, "object": "truck"})",
       nullptr, false, true},
      {"case member's auto", R"({"case": {"auto": {"object": "bus"}}})", nullptr, false, true},
      {"own auto names a boat", R"({"auto": {"object": "boat"}, "object": "car"})", nullptr, false,
       false},
      {"whole word car", R"({"object": "Cartoon car"})", nullptr, false, true},
      {"Carton", R"({"object": "Carton"})", nullptr, false, false},
      {"number searched as its text", R"({"object": 42})", nullptr, false, false},
      {"Cyrillic", R"({"object": "в фургоне"})", nullptr, false, true},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so an alt_case_file from an earlier row cannot answer for a later
    // one.
    lv::testing::TempDir dir("stillgate_case");
    if (c.first) testing::write_text(dir / names::case_file, c.first);
    if (c.second) testing::write_text(dir / names::alt_case_file, c.second);
    // is_vehicle_case only checks that the archive exists, so any text here marks the run as a
    // wrap run.
    if (c.wrap) testing::write_text(dir / names::wrap_file, "not an archive");
    EXPECT_EQ(is_vehicle_case(dir.path()), c.vehicle) << c.what;
  }
  // Documents that are read but are not mappings where one is needed are errors.
  for (const char* bad : {"[1]", R"({"case": 3})", R"({"auto": "car"})"}) {
    lv::testing::TempDir dir("stillgate_case_bad");
    testing::write_text(dir / names::case_file, bad);
    EXPECT_THROW(is_vehicle_case(dir.path()), std::invalid_argument) << bad;
  }
}

TEST(WrapSeams, CutColumnsInsideTheMiddle) {
  lv::testing::TempDir dir("stillgate_wrap");
  EXPECT_FALSE(is_wrap_run(dir.path()));
  EXPECT_TRUE(wrap_seams(dir.path()).empty());
  // 200 columns: cuts at columns 30 (u 0.15, dropped), 100 (0.5), 170 (0.85, dropped).
  testing::write_cut_archive(dir / names::wrap_file, 10, 200, {30, 100, 170});
  EXPECT_TRUE(is_wrap_run(dir.path()));
  EXPECT_EQ(wrap_seams(dir.path()), (std::vector<double>{0.5}));
  // 10000 columns: 0.1501 and 0.8499 stay.
  testing::write_cut_archive(dir / "w.npz", 4, 10000, {1501, 8499});
  EXPECT_EQ(archive_seams(dir / "w.npz"), (std::vector<double>{0.1501, 0.8499}));
  testing::write_cut_archive(dir / "none.npz", 4, 10, {});
  EXPECT_TRUE(archive_seams(dir / "none.npz").empty());
  // A cut mask with zero rows still loads and yields no cuts.
  testing::write_cut_archive(dir / "norows.npz", 0, 10, {});
  EXPECT_TRUE(archive_seams(dir / "norows.npz").empty());
  // An archive that exists but cannot be read marks a wrap run; its seams fail.
  testing::write_text(dir / "bad" / names::wrap_file, "junk");
  EXPECT_TRUE(is_wrap_run(dir / "bad"));
  EXPECT_THROW(wrap_seams(dir / "bad"), npz::Error);
  // This archive loads, but it lacks "cut", so npz::member throws.
  npz::save_npz((dir / "nocut.npz").string(),
                {{"other", npz::Array::f8({1}, std::vector<double>{1})}}, false);
  EXPECT_THROW(archive_seams(dir / "nocut.npz"), npz::Error);
}

TEST(GridPoints, ReshapedAndCut) {
  lv::testing::TempDir dir("stillgate_grid");
  EXPECT_FALSE(load_grid_points(dir.path()));
  // P2 holds the values 0..47 and is saved as a 3 x 16 float32 array; it must come back as 3
  // frames, 2 rows and 4 cols with the values in the same order.
  std::vector<double> p2(3 * 2 * 4 * 2);
  for (size_t i = 0; i < p2.size(); ++i) p2[i] = static_cast<double>(i);
  const fs::path path = dir / names::grid_file;
  // Gv as a float scalar, Gu as a one-element float array: cut to integers.
  npz::save_npz(path.string(),
                {{"P2", npz::Array::f4({3, 16}, std::vector<float>(p2.begin(), p2.end()))},
                 {"Gv", npz::Array::f8({}, std::vector<double>{2.0})},
                 {"Gu", npz::Array::f8({1}, std::vector<double>{4.0})}},
                false);
  const auto all = load_grid_points(dir.path());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->frames, 3u);
  EXPECT_EQ(all->rows, 2u);
  EXPECT_EQ(all->cols, 4u);
  EXPECT_EQ(all->xy, p2);
  // n = 0 keeps no frames, but the grid sizes are still reported.
  const auto none = load_grid_points(dir.path(), 0);
  EXPECT_EQ(none->frames, 0u);
  EXPECT_EQ(none->rows, 2u);
  EXPECT_TRUE(none->xy.empty());
  // Two frames keep 2 x 2 x 4 x 2 = 32 values; n = 9, beyond the 3 stored frames, keeps all of
  // them.
  EXPECT_EQ(load_grid_points(dir.path(), 2)->xy.size(), 32u);
  EXPECT_EQ(load_grid_points(dir.path(), 9)->frames, 3u);
  // A size that does not reshape is an error.
  npz::save_npz(path.string(),
                {{"P2", npz::Array::f8({3, 16}, p2)},
                 {"Gv", npz::Array::i8({}, std::vector<int64_t>{3})},
                 {"Gu", npz::Array::i8({}, std::vector<int64_t>{4})}},
                false);
  // Gv 3 and Gu 4 need 3 x 3 x 4 x 2 = 72 values, while P2 holds 48.
  EXPECT_THROW(load_grid_points(dir.path()), std::invalid_argument);
}

// Python's key for the same quads text and n.
std::string python_key(const std::string& quads_text, int64_t n) {
  // The script mirrors motion_cache_key step by step. It uses integer division for the step, None
  // for a missing key, json.dumps with its default separators, and the first 12 hex digits of the
  // MD5.
  const std::string script = R"(
import hashlib, json, sys
quads = json.loads(sys.stdin.read())
n = int(sys.argv[1])
step = max(1, n // 16)
sampled = [quads.get(str(i)) for i in range(0, n, step)]
print(hashlib.md5(json.dumps(sampled).encode("utf-8")).hexdigest()[:12], end="")
)";
  return lv::testing::run_python(script, quads_text, {std::to_string(n)});
}

TEST(MotionCacheKey, EqualsPythonsDigestOfTheSampledQuads) {
  // Integer and float coordinates, a frame missing from the map and a NaN.
  std::ostringstream ints, floats;
  ints << "{";
  floats << "{";
  // Frame 6 is left out so that a null is sampled: n = 31, 32, 47 and 48 give steps 1, 2, 2 and 3,
  // and each of these steps samples frame 6.
  for (int f = 0; f < 50; ++f) {
    if (f == 6) continue;
    const char* sep = f ? ", " : "";
    ints << sep << "\"" << f << "\": [[" << 10 + f << ", 20], [60, 20], [60, 50], [10, 50]]";
    floats << sep << "\"" << f << "\": [[" << 10 + f
           << ".0, 20.5], [60.25, 1e-05], [NaN, 50.0], [10.0, 50.0]]";
  }
  ints << "}";
  floats << "}";
  for (const std::string& text : {ints.str(), floats.str()}) {
    const Value quads = pyjson::loads(text);
    for (int64_t n : {0, 31, 32, 47, 48}) {
      EXPECT_EQ(motion_cache_key(quads, n), python_key(text, n)) << "n = " << n;
    }
  }
  // 10 and 10.0 are different texts, so different keys.
  EXPECT_NE(motion_cache_key(pyjson::loads(ints.str()), 31),
            motion_cache_key(pyjson::loads(floats.str()), 31));
  // A change at an unsampled frame (n = 48 samples every third) keeps the key.
  Value q = pyjson::loads(ints.str());
  const std::string key = motion_cache_key(q, 48);
  // Frame 4 is not a multiple of the step 3, so it is not sampled; frame 3 is, so the second edit
  // changes the key.
  q.set("4", pyjson::loads("[[0, 0], [1, 0], [1, 1], [0, 1]]"));
  EXPECT_EQ(motion_cache_key(q, 48), key);
  q.set("3", pyjson::loads("[[0, 0], [1, 0], [1, 1], [0, 1]]"));
  EXPECT_NE(motion_cache_key(q, 48), key);
}

TEST(CachedObjectMotion, NoFramesNoMotionAndNoFile) {
  lv::testing::TempDir dir("stillgate_motion");
  const Value quads = pyjson::loads(R"({"0": [[0, 0], [1, 0], [1, 1], [0, 1]]})");
  // An empty span of frames gives no motion, and the folder staying empty shows that no cache file
  // was written.
  EXPECT_FALSE(cached_object_motion(dir.path(), quads, 1, {}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace lv::stillgate
