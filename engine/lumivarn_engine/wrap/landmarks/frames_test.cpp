/*
 * Tests the frame reads on small runs written to a temporary folder. It covers the settings rules,
 * smoothed windows against the whole smoothed frame and OpenCV-Python, the cache's hits, misses
 * and clearing, the memo's limit, mask erosion and mask tests in both FAST modes, and the int32
 * cast. The module's cache, memo and FAST flag belong to the whole process, so each fixture test
 * starts and ends with release, and ends with FAST on.
 */
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "support/npz.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

namespace fs = std::filesystem;
using testing::graf_grey;

// A 200 x 150 run of three frames cut from graf1, masks set everywhere.
class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release();
    testing::write_run(dir.path(), 3, {200, 150},
                       [](int f) { return testing::shift(-100.0 - 7 * f, -80.0); });
    run = dir.path().string();
  }
  void TearDown() override {
    set_fast(true);
    release();
  }
  lv::testing::TempDir dir{"landmarks_frames"};
  std::string run;
};

TEST(LandmarkSettings, SwitchAndBudgetRules) {
  struct {
    const char* value;
    bool fast;
  } fast_cases[] = {{nullptr, true}, {"1", true}, {"yes", true}, {"", true}, {"0", false}};
  for (const auto& c : fast_cases)
    EXPECT_EQ(fast_from(c.value), c.fast) << (c.value ? c.value : "(unset)");

  EXPECT_EQ(cache_bytes_from("0.5"), 524288);
  EXPECT_EQ(cache_bytes_from(nullptr), int64_t{2048} * 1048576);
  EXPECT_EQ(cache_bytes_from(" 1e-6 "), 1) << "1.048576 bytes truncate to 1";
  // An empty or non-numeric text fails to parse, inf and nan are not finite, and 1e300 MB is
  // finite but beyond the int64 bound.
  for (const char* bad : {"abc", "", "inf", "nan", "1e300"}) {
    try {
      cache_bytes_from(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("LUMIVARN_LANDMARKS_CACHE_MB"), std::string::npos);
    }
  }
  // These are the values of the loaded landmarks config; both are read once per process.
  EXPECT_EQ(SEARCH(), 12);
  EXPECT_EQ(REFRESH(), 10);
}

TEST_F(FramesTest, KeyedWindowsEqualTheWholeSmoothedFrameAndOpenCvPython) {
  const cv::Mat whole = smooth_gray(run, 1);
  ASSERT_EQ(whole.type(), CV_32F);
  ASSERT_EQ(whole.size(), cv::Size(200, 150));

  // The same frame blurred by OpenCV-Python, as the array code does it.
  const fs::path npy = dir / "oracle.npy";
  // Writes the reference blur to oracle.npy with the same sigma and OpenCV's default border.
  lv::testing::run_python(
      "import sys, cv2, numpy as np\n"
      "g = cv2.imread(sys.argv[1], 0).astype(np.float32)\n"
      "np.save(sys.argv[2], cv2.GaussianBlur(g, (0, 0), 0.8))\n",
      "", {frame_path(run, 1), npy.string()});
  const npz::Array ref = npz::load_npy(npy.string());
  ASSERT_EQ(ref.shape, (std::vector<size_t>{150, 200}));
  // Wraps the loaded buffer without a copy, so ref must outlive oracle.
  const cv::Mat oracle(150, 200, CV_32F, const_cast<float*>(ref.view<float>().data()));
  // An infinity norm of 0 means the blur must match bit for bit.
  EXPECT_EQ(cv::norm(whole, oracle, cv::NORM_INF), 0.0);

  struct Window {
    const char* what;
    int y0, y1, x0, x1;
  } windows[] = {{"inside", 40, 68, 50, 110},
                 {"top-left corner", 0, 28, 0, 60},
                 {"bottom-right", 122, 150, 140, 200},
                 {"whole frame", 0, 150, 0, 200},
                 {"one pixel from the edge", 1, 5, 1, 199},
                 {"zero rows", 30, 30, 10, 20}};
  // Both modes are tried: FAST on smooths each window with its margin, and FAST off cuts from the
  // memoised whole frame.
  for (bool fast : {true, false}) {
    set_fast(fast);
    for (const auto& w : windows) {
      SCOPED_TRACE(std::string(w.what) + (fast ? " (fast)" : " (whole frame)"));
      const cv::Mat k = smooth_gray_keyed(run, 1, w.y0, w.y1, w.x0, w.x1);
      ASSERT_EQ(k.rows, w.y1 - w.y0);
      if (k.empty()) continue;  // OpenCV has no 0 x n picture
      ASSERT_EQ(k.cols, w.x1 - w.x0);
      EXPECT_EQ(cv::norm(k, whole(cv::Range(w.y0, w.y1), cv::Range(w.x0, w.x1)), cv::NORM_INF),
                0.0);
    }
    // Windows outside the frame would wrap or come out short: refused.
    EXPECT_THROW(smooth_gray_keyed(run, 1, -1, 27, 10, 70), std::out_of_range);
    // Row 158 past 150, column 201 past 200 and the reversed rows 20..10 each break check_window's
    // order 0 <= y0 <= y1 <= h, 0 <= x0 <= x1 <= w.
    EXPECT_THROW(smooth_gray_keyed(run, 1, 130, 158, 10, 70), std::out_of_range);
    EXPECT_THROW(smooth_gray_keyed(run, 1, 10, 38, 150, 201), std::out_of_range);
    EXPECT_THROW(smooth_gray_keyed(run, 1, 20, 10, 10, 70), std::out_of_range);
  }
}

TEST_F(FramesTest, CacheDecodesEachFileOnceUntilItChangesOrTheRunChanges) {
  const cv::Mat first = load_image(run, 0, "frame");
  ASSERT_EQ(first.type(), CV_8U);
  EXPECT_EQ(load_image(run, 0, "frame").data, first.data) << "a hit shares the array";
  EXPECT_EQ(_shape(run, 0), std::make_pair(150, 200));

  // A rewritten file (new inode, size, time) is decoded again.
  const fs::path p = frame_path(run, 0);
  // Writes the inverted picture elsewhere and renames it over the frame, so the frame file gets a
  // new identity.
  cv::imwrite((dir / "tmp.jpg").string(), 255 - graf_grey()(cv::Rect(0, 0, 200, 150)));
  fs::rename(dir / "tmp.jpg", p);
  const cv::Mat rewritten = load_image(run, 0, "frame");
  EXPECT_NE(rewritten.data, first.data);
  EXPECT_GT(cv::norm(rewritten, first, cv::NORM_INF), 100.0);

  // Another run (even the same folder spelt another way) empties the cache.
  const std::string other = run + "/";
  // The text differs from cache.run, so the cache is emptied. Going back to run empties it again,
  // hence a fresh decode.
  const cv::Mat in_other = load_image(other, 0, "frame");
  EXPECT_NE(in_other.data, rewritten.data);
  const cv::Mat back = load_image(run, 0, "frame");
  EXPECT_NE(back.data, rewritten.data);
  EXPECT_EQ(load_image(run, 0, "frame").data, back.data);

  // A missing file gives none and caches nothing; once written it is read.
  EXPECT_TRUE(load_image(run, 5, "frame").empty());
  EXPECT_THROW(smooth_gray(run, 5), std::runtime_error);
  EXPECT_THROW(_shape(run, 5), std::runtime_error);
  try {
    object_mask(run, 5);
    ADD_FAILURE() << "a missing mask was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(mask_path(run, 5)), std::string::npos) << e.what();
  }
  testing::write_frame(dir.path(), 5, graf_grey()(cv::Rect(0, 0, 200, 150)));
  // The earlier empty read stored nothing, so the new file is decoded.
  EXPECT_FALSE(load_image(run, 5, "frame").empty());

  // release: decoded and smoothed again.
  const cv::Mat s = smooth_gray(run, 1);
  EXPECT_EQ(smooth_gray(run, 1).data, s.data);
  const cv::Mat raw = load_image(run, 1, "frame");
  int hooks = 0;
  // The hook counts calls; release runs it after emptying the cache and the memo.
  on_release([&hooks] { ++hooks; });
  release();
  EXPECT_EQ(hooks, 1);
  EXPECT_NE(load_image(run, 1, "frame").data, raw.data);
  EXPECT_NE(smooth_gray(run, 1).data, s.data);

  // FAST off: every read decodes the file again.
  set_fast(false);
  // Each read decodes anew, so the two buffers differ.
  EXPECT_NE(load_image(run, 1, "frame").data, load_image(run, 1, "frame").data);
}

TEST_F(FramesTest, MemoEmptiesBeforeGrowingPast81) {
  const fs::path many = dir / "many";
  // 82 frames of 8 x 8, each a flat grey of its own number.
  for (int f = 0; f < 82; ++f) testing::write_frame(many, f, cv::Mat(8, 8, CV_8U, cv::Scalar(f)));
  GrayMemo memo;
  for (int f = 0; f < 81; ++f) smooth_gray(many.string(), f, &memo);
  EXPECT_EQ(memo.size(), 81u);
  smooth_gray(many.string(), 80, &memo);
  EXPECT_EQ(memo.size(), 81u) << "a hit adds nothing";
  // 81 entries is more than 80, so frame 81 empties the memo and is stored alone.
  const cv::Mat last = smooth_gray(many.string(), 81, &memo);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(smooth_gray(many.string(), 81, &memo).data, last.data);
}

TEST_F(FramesTest, MasksErodeAndTestWindows) {
  // A mask with a one-pixel gap at column 50 and a value of 127 at (20, 120).
  cv::Mat m(150, 200, CV_8U, cv::Scalar(200));
  // 128 counts as object, being above 127; the 127 at (20, 120) does not.
  m.col(50).setTo(128);
  m.at<uint8_t>(100, 50) = 0;  // one-pixel gap in row 100
  m.at<uint8_t>(20, 120) = 127;
  testing::write_mask(dir.path(), 2, m);

  const cv::Mat e1 = object_mask(run, 2, 1);
  EXPECT_EQ(e1.type(), CV_8U);
  // A 1 x 1 erosion only thresholds, so it leaves out just (100, 50) and (20, 120).
  EXPECT_EQ(cv::countNonZero(e1), 150 * 200 - 2) << "erode 1 keeps the mask above 127";
  const cv::Mat e15 = object_mask(run, 2, 15);
  // A 15 x 15 erosion spreads the gap at column 50 over columns 43..57 of row 100.
  EXPECT_EQ(cv::countNonZero(e15.row(100) == 0), 15) << "the gap widens to 15 pixels";
  EXPECT_EQ(e15.at<uint8_t>(0, 0), 1) << "beyond the picture counts as object";

  // With erode 3, the 3 x 3 window of (21, 121) reaches (20, 120), and the window of (100, 51)
  // reaches the gap at column 50. One step further, both windows are clear.
  struct {
    int y, x;
    bool inside;
  } probes[] = {{20, 120, false}, {21, 121, false}, {22, 122, true}, {0, 0, true},
                {149, 199, true}, {100, 51, false}, {100, 52, true}};
  for (bool fast : {true, false}) {
    set_fast(fast);
    for (const auto& p : probes)
      EXPECT_EQ(inside_mask(run, 2, p.y, p.x, 3), p.inside)
          << "(" << p.x << ", " << p.y << ")" << (fast ? " fast" : " whole mask");
  }
  // At the corner only the picture's 2 x 2 pixels count.
  m.at<uint8_t>(2, 2) = 0;
  m.at<uint8_t>(1, 1) = 200;
  testing::write_mask(dir.path(), 1, m);
  set_fast(true);
  // At (0, 0) the window covers rows and columns 0..1 and misses (2, 2); at (1, 1) it covers 0..2
  // and includes it.
  EXPECT_TRUE(inside_mask(run, 1, 0, 0, 3));
  EXPECT_FALSE(inside_mask(run, 1, 1, 1, 3));
}

TEST(LandmarkNumbers, Int32CastAsNumPyOnX86) {
  // Truncation goes toward zero for both signs; the last three inputs fall outside int32 or are
  // NaN.
  EXPECT_EQ(to_int32(2.9), 2);
  EXPECT_EQ(to_int32(-2.9), -2);
  EXPECT_EQ(to_int32(2147483647.5), 2147483647);
  EXPECT_EQ(to_int32(2147483648.0), INT32_MIN);
  EXPECT_EQ(to_int32(std::nan("")), INT32_MIN);
  EXPECT_EQ(to_int32(-1e300), INT32_MIN);
}

}  // namespace
}  // namespace lv::landmarks
