/*
 * Checks that save() and load() round-trip a PlacementRecord, and that NumPy reads the archive
 * with the expected member names, dtypes, shapes and values. NumPy runs as a Python script through
 * process::run with the LV_PYTHON interpreter. NumPy also rewrites archives to test how load()
 * handles them: it takes a missing "surface" and a float one-element W, and refuses a two-element
 * H, a missing H and a missing file.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::spotaudit {
namespace {

class Record : public ::testing::Test {
 protected:
  void SetUp() override { dir = lv::testing::fresh_test_dir("spotaudit_record"); }
  void TearDown() override { fs::remove_all(dir); }

  std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {LV_PYTHON, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = process::run(argv);
    // A failing script fails the test and shows its stderr; the output is still returned so the
    // caller's comparison also reports.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  fs::path dir;
};

// Fills a plane with values 0..100 from (r * 7 + c * 3 + seed) % 101, so planes with different
// seeds differ. For example, r = 1, c = 2, seed = 0 gives 13.
cv::Mat plane(int rows, int cols, int seed) {
  cv::Mat m(rows, cols, CV_8U);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c)
      m.at<uint8_t>(r, c) = static_cast<uint8_t>((r * 7 + c * 3 + seed) % 101);
  }
  return m;
}

PlacementRecord sample_record() {
  PlacementRecord r;
  r.frames = {2, 5};
  r.qw = {100.5, 101.25};
  r.qh = {50.0, 50.5};
  // The second frame holds NaN throughout, to check that NaN survives the archive in every series.
  r.obj_along = {300.0, std::nan("")};
  r.obj_across = {200.0, std::nan("")};
  r.obj_w = {310.0, std::nan("")};
  r.obj_h = {210.0, std::nan("")};
  r.tilt = {1.5, std::nan("")};
  const Canvas c = logo_canvas(2.0);  // 288 x 144
  for (int i = 0; i < 2; ++i) {
    r.src_L.push_back(plane(c.height(), c.width(), i));
    r.out_L.push_back(plane(c.height(), c.width(), 10 + i));
    // The comparison gives 0 or 255; dividing by 255 turns the mask into the 0/1 values masks
    // hold.
    r.mask.push_back(plane(c.height(), c.width(), 20 + i) > 50);
    r.mask.back() /= 255;
  }
  // A NaN seed tilt tests that a present but NaN value is kept as present.
  r.tilt_seed = std::nan("");
  r.W = 640;
  r.H = 360;
  r.n = 9;
  r.n_visible = 7;
  r.aspect = 2.0;
  r.letter_frac = 0.375;
  r.alpha_r = plane(c.h, c.w, 3);
  // alpha_r and letters_r use the logo size c.w x c.h (192 x 96 here), not the whole canvas.
  r.letters_r = plane(c.h, c.w, 4);
  r.mode = "rigid";
  r.surface = "flat_edged";
  r.hint_frame = 4;
  r.hint_box = {10, 20, 210, 120};
  return r;
}

void expect_same(const PlacementRecord& a, const PlacementRecord& b) {
  // NaN never equals itself, so two NaNs at the same place count as the same value.
  auto same_series = [](const std::vector<double>& x, const std::vector<double>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_TRUE(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])));
    }
  };
  auto same_planes = [](const std::vector<cv::Mat>& x, const std::vector<cv::Mat>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(x[i].type(), y[i].type());
      EXPECT_EQ(cv::norm(x[i], y[i], cv::NORM_INF), 0.0);
    }
  };
  EXPECT_EQ(a.frames, b.frames);
  same_series(a.qw, b.qw);
  same_series(a.qh, b.qh);
  same_series(a.obj_along, b.obj_along);
  same_series(a.obj_across, b.obj_across);
  same_series(a.obj_w, b.obj_w);
  same_series(a.obj_h, b.obj_h);
  same_series(a.tilt, b.tilt);
  same_planes(a.src_L, b.src_L);
  same_planes(a.out_L, b.out_L);
  same_planes(a.mask, b.mask);
  same_planes({a.alpha_r, a.letters_r}, {b.alpha_r, b.letters_r});
  ASSERT_EQ(a.tilt_seed.has_value(), b.tilt_seed.has_value());
  if (a.tilt_seed) same_series({*a.tilt_seed}, {*b.tilt_seed});
  EXPECT_EQ(a.W, b.W);
  EXPECT_EQ(a.H, b.H);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.n_visible, b.n_visible);
  EXPECT_EQ(a.aspect, b.aspect);
  EXPECT_EQ(a.letter_frac, b.letter_frac);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.surface, b.surface);
  EXPECT_EQ(a.hint_frame, b.hint_frame);
  EXPECT_EQ(a.hint_box, b.hint_box);
}

// Member names, element types, shapes and a digest of values as NumPy sees them.
const char* kDescribe = R"(
import sys, numpy as np
z = np.load(sys.argv[1], allow_pickle=False)
for k in z.files:
    a = z[k]
    if a.dtype.kind == 'U':
        v = str(a)
    elif a.size <= 4:
        v = repr(a.tolist())
    else:
        v = str(int(a.astype(np.int64).sum()))
    print(k, a.dtype.str, a.shape, v)
)";

TEST_F(Record, ArchiveRoundTripsAndNumPyReadsIt) {
  const PlacementRecord rec = sample_record();
  // Saved without the suffix to check that save() appends ".npz".
  save(rec, dir / "rec");  // ".npz" appended
  ASSERT_TRUE(fs::exists(dir / "rec.npz"));
  expect_same(load(dir / "rec.npz"), rec);

  // The Python script prints the integer sum of any array with more than four elements, so the
  // expected lines need the same sums computed here.
  auto sum = [](const std::vector<cv::Mat>& ps) {
    int64_t s = 0;
    for (const auto& p : ps) s += static_cast<int64_t>(cv::sum(p)[0]);
    return std::to_string(s);
  };
  // "<" marks little-endian types and "|" the one-byte uint8 type, for which byte order does not
  // apply. "<U5" and "<U10" are unicode strings sized to "rigid" and "flat_edged".
  const std::string want =
      "frames <i8 (2,) [2, 5]\n"
      "qw <f8 (2,) [100.5, 101.25]\n"
      "qh <f8 (2,) [50.0, 50.5]\n"
      "obj_along <f8 (2,) [300.0, nan]\n"
      "obj_across <f8 (2,) [200.0, nan]\n"
      "obj_w <f8 (2,) [310.0, nan]\n"
      "obj_h <f8 (2,) [210.0, nan]\n"
      "tilt <f8 (2,) [1.5, nan]\n"
      "src_L |u1 (2, 144, 288) " +
      sum(rec.src_L) +
      "\n"
      "out_L |u1 (2, 144, 288) " +
      sum(rec.out_L) +
      "\n"
      "mask |u1 (2, 144, 288) " +
      sum(rec.mask) +
      "\n"
      "tilt_seed <f8 () nan\n"
      "W <i8 () 640\n"
      "H <i8 () 360\n"
      "n <i8 () 9\n"
      "n_visible <i8 () 7\n"
      "aspect <f8 () 2.0\n"
      "letter_frac <f8 () 0.375\n"
      "alpha_r |u1 (96, 192) " +
      sum({rec.alpha_r}) +
      "\n"
      "letters_r |u1 (96, 192) " +
      sum({rec.letters_r}) +
      "\n"
      "mode <U5 () rigid\n"
      "surface <U10 () flat_edged\n"
      "hint_frame <i8 () 4\n"
      "hint_box <f8 (4,) [10.0, 20.0, 210.0, 120.0]\n";
  EXPECT_EQ(python(kDescribe, {(dir / "rec.npz").string()}), want);
}

TEST_F(Record, EmptyRecordAndOptionalMembers) {
  PlacementRecord empty = sample_record();
  empty.frames.clear();
  for (auto* s : {&empty.qw, &empty.qh, &empty.obj_along, &empty.obj_across, &empty.obj_w,
                  &empty.obj_h, &empty.tilt}) {
    s->clear();
  }
  empty.src_L.clear();
  empty.out_L.clear();
  empty.mask.clear();
  empty.tilt_seed.reset();
  empty.hint_frame = -1;
  empty.hint_box = {0, 0, 0, 0};
  save(empty, dir / "empty.npz");
  expect_same(load(dir / "empty.npz"), empty);
  const std::string out = python(kDescribe, {(dir / "empty.npz").string()});
  // The empty record's frames and planes appear as empty float64 arrays, the form save() chooses
  // when there are no frames.
  EXPECT_NE(out.find("frames <f8 (0,) []\n"), std::string::npos) << out;
  EXPECT_NE(out.find("src_L <f8 (0,) []\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("tilt_seed"), std::string::npos) << out;

  // An archive written by NumPy without "surface", with a one-element float W.
  python(R"(
import sys, numpy as np
z = dict(np.load(sys.argv[1], allow_pickle=False))
del z['surface']
z['W'] = np.array([640.9])
np.savez_compressed(sys.argv[2], **z)
)",
         {(dir / "empty.npz").string(), (dir / "numpy.npz").string()});
  const PlacementRecord r = load(dir / "numpy.npz");
  EXPECT_EQ(r.surface, "generic");
  // The one-element float W of 640.9 is truncated to 640 by one_int.
  EXPECT_EQ(r.W, 640);

  python(R"(
import sys, numpy as np
z = dict(np.load(sys.argv[1], allow_pickle=False))
z['H'] = np.array([1, 2])
np.savez_compressed(sys.argv[2], **z)
del z['H']
np.savez_compressed(sys.argv[3], **z)
)",
         {(dir / "empty.npz").string(), (dir / "two.npz").string(), (dir / "noH.npz").string()});
  // A two-element H is not one value, and a record without H lacks a required member; both must
  // fail on load.
  EXPECT_THROW(load(dir / "two.npz"), std::runtime_error);
  EXPECT_THROW(load(dir / "noH.npz"), std::runtime_error);
  EXPECT_THROW(load(dir / "missing.npz"), std::runtime_error);
}

}  // namespace
}  // namespace lv::spotaudit
