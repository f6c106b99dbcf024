// The sticker against the NumPy / OpenCV-Python reference (wall_oracle.py)
// over the same 40 seeded frames: a panned wall with one 30-pixel jump and a
// walking person. Spot, point count and M must agree frame by frame, the
// drawn frames within one grey level.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/proto/feedscreen/testscene.hpp"
#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedscreen {
namespace {

// The pictures as one array (T x rows x cols [x channels]), or one picture
// without the leading axis.
template <class T>
npz::Array stack(const std::vector<cv::Mat>& mats,
                 npz::Array (*make)(std::vector<size_t>, std::span<const T>), bool one = false) {
  // Every picture's elements are flattened, in order, into one buffer; the shape comes from the
  // first picture, so all pictures are taken to share its rows, columns and channels.
  std::vector<T> all;
  for (const cv::Mat& m : mats) {
    // A picture that is not continuous, such as a region of a larger Mat, is cloned so that its
    // total() * channels() values can be copied as one run.
    const cv::Mat c = m.isContinuous() ? m : m.clone();
    all.insert(all.end(), c.ptr<T>(), c.ptr<T>() + c.total() * c.channels());
  }
  std::vector<size_t> shape = {size_t(mats[0].rows), size_t(mats[0].cols)};
  // The count axis leads unless `one` is set, and a channel axis trails only for pictures with
  // more than one channel: the 40 person maps give {40, 256, 256}, and the 40 BGR frames give {40,
  // 360, 640, 3}.
  if (!one) shape.insert(shape.begin(), mats.size());
  if (mats[0].channels() > 1) shape.push_back(mats[0].channels());
  return make(shape, all);
}

TEST(WallOracle, FollowsThePannedWallAsTheReferenceDoes) {
  const auto dir = lv::testing::fresh_test_dir("wall_oracle");
  const cv::Size fs(640, 360);
  // The camera moves 2 px right and 1 px down per frame, plus 30 px right from frame 28 on. The
  // last offset, (2·39+30, 39) = (108, 39), still fits in the canvas, which is 300 x 120 larger
  // than a frame.
  const int T = 40, jump_at = 28;
  const cv::Mat canvas = testscene::wall_canvas({fs.width + 300, fs.height + 120}, 3);
  const testscene::Scene sc = testscene::render(
      canvas, fs, T, [&](int t) { return cv::Point(2 * t + (t >= jump_at ? 30 : 0), t); },
      [&](int t) { return testscene::walking(t, T, fs); });
  const std::string logo_path = testscene::write_logo((dir / "logo.png").string());

  WallSticker ws(logo_path);
  std::vector<cv::Mat> outs;
  std::vector<std::optional<cv::Rect>> spots;
  std::vector<size_t> npts;
  std::vector<cv::Matx23d> Ms;
  std::vector<std::optional<Shares>> wheres;
  for (int t = 0; t < T; ++t) {
    outs.push_back(ws(sc.frames[t], sc.persons[t]));
    spots.push_back(ws.spot);
    npts.push_back(ws.cur_points.size());
    Ms.push_back(ws.M);
    wheres.push_back(ws.where());
  }
  // Not a vacuous comparison: placed on the 15th frame and carried across the jump.
  ASSERT_FALSE(spots[13].has_value());
  ASSERT_TRUE(spots[14].has_value());
  // On the last frame, M's x translation undoes the pan since placement. The offset goes from 28
  // at frame 14 to 108, so the expected value is -80, within 2 px.
  EXPECT_NEAR(Ms[T - 1](0, 2), -(2.0 * (T - 1) + 30 - 2.0 * 14), 2.0);

  const double nan = std::nan("");
  npz::save_npz((dir / "in.npz").string(),
                {{"frames", stack<uint8_t>(sc.frames, &npz::Array::u1)},
                 {"persons", stack<float>(sc.persons, &npz::Array::f4)},
                 {"logo", stack<uint8_t>({ws.logo}, &npz::Array::u1, true)},
                 {"width", npz::Array::f8({}, std::vector<double>{DEFAULT_WALL_WIDTH})},
                 {"at", npz::Array::f8({2}, std::vector<double>{nan, nan})}},
                false);
  const auto r = process::run({LV_PYTHON, std::string(LV_TEST_DIR) + "/wall_oracle.py", "run",
                               (dir / "in.npz").string(), (dir / "out.npz").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const npz::Archive o = npz::load_npz((dir / "out.npz").string());
  const auto o_spot = npz::member(o, "spot").view<int64_t>();
  const auto o_npts = npz::member(o, "npts").view<int64_t>();
  const auto o_M = npz::member(o, "M").view<double>();
  const auto o_where = npz::member(o, "where").view<double>();
  const auto o_out = npz::member(o, "out").view<uint8_t>();
  // The reference's drawn frames lie back to back as BGR bytes, so frame t starts at t · 640 · 360
  // · 3.
  const size_t frame_bytes = size_t(fs.area()) * 3;

  for (int t = 0; t < T; ++t) {
    SCOPED_TRACE("frame " + std::to_string(t));
    // Unplaced frames show as -1 in the reference's x. Point counts and shares are compared only
    // once placed, while M is compared on every frame.
    if (spots[t]) {
      EXPECT_EQ(o_spot[4 * t], spots[t]->x);
      EXPECT_EQ(o_spot[4 * t + 1], spots[t]->y);
      EXPECT_EQ(o_spot[4 * t + 2], spots[t]->width);
      EXPECT_EQ(o_spot[4 * t + 3], spots[t]->height);
      EXPECT_EQ(o_npts[t], static_cast<int64_t>(npts[t]));
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(o_where[4 * t + k], (*wheres[t])[k], 1e-12);
    } else {
      EXPECT_EQ(o_spot[4 * t], -1);
    }
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(o_M[6 * t + k], Ms[t].val[k], 1e-6);
    int worst = 0;
    const uint8_t* ref = o_out.data() + frame_bytes * t;
    const cv::Mat& mine = outs[t];
    // This compares byte by byte, so the drawn frame must be continuous with the same size and
    // channel layout as the reference frame.
    for (size_t i = 0; i < frame_bytes; ++i)
      worst = std::max(worst, std::abs(int(ref[i]) - int(mine.data[i])));
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
}  // namespace lv::feedscreen
