// Real footage: Debian's opencv-doc vtest.avi, a still camera over a square
// with people walking. A sticker on the building must not drift.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/videoio.hpp>

#include "engine/proto/feedscreen/testscene.hpp"
#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedscreen {
namespace {

TEST(Footage, StillCameraStickerDriftsLessThanAPixel) {
  const std::string clip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  ASSERT_TRUE(std::filesystem::exists(clip)) << "install opencv-doc (scripts/setup)";
  cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
  ASSERT_TRUE(cap.isOpened());
  const auto dir = lv::testing::fresh_test_dir("sticker_footage");
  WallSticker ws(testscene::write_logo((dir / "logo.png").string()), std::nullopt, 0.12,
                 cv::Point2d(0.62, 0.13));
  const cv::Mat nobody(256, 256, CV_32F, cv::Scalar(0));
  cv::Mat frame;
  double worst = 0;
  int frames = 0;
  for (; frames < 200 && cap.read(frame); ++frames) {
    ws(frame, nobody);
    const cv::Point2d c(ws.spot->x + ws.spot->width / 2.0, ws.spot->y + ws.spot->height / 2.0);
    const cv::Point2d m(ws.M(0, 0) * c.x + ws.M(0, 1) * c.y + ws.M(0, 2),
                        ws.M(1, 0) * c.x + ws.M(1, 1) * c.y + ws.M(1, 2));
    worst = std::max(worst, cv::norm(m - c));
  }
  EXPECT_EQ(frames, 200);
  EXPECT_GT(ws.cur_points.size(), 40u);  // really following wall points
  EXPECT_LT(worst, 1.0);
}

}  // namespace
}  // namespace lv::feedscreen
