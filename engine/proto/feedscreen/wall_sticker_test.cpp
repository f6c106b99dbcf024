// The sticker's picture, placement, rectangle and drawing on small,
// hand-checkable inputs.
#include "engine/proto/feedscreen/wall_sticker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/proto/feedscreen/testscene.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedscreen {
namespace {

namespace fs = std::filesystem;

std::string write_png(const fs::path& dir, const std::string& name, const cv::Mat& img) {
  const std::string p = (dir / name).string();
  cv::imwrite(p, img);
  return p;
}

cv::Mat grey_frame(cv::Size s, int v) {
  return cv::Mat(s, CV_8UC3, cv::Scalar::all(v));
}
cv::Mat no_person() {
  return cv::Mat(256, 256, CV_32F, cv::Scalar(0));
}

TEST(LoadSticker, OpaqueCropAndRefusals) {
  const auto dir = lv::testing::fresh_test_dir("sticker_load");
  // Three channels: opaque, whole.
  const cv::Mat rgb(20, 30, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat a = load_sticker_rgba(write_png(dir, "rgb.png", rgb));
  EXPECT_EQ(a.type(), CV_8UC4);
  EXPECT_EQ(a.size(), cv::Size(30, 20));
  EXPECT_EQ(cv::countNonZero(a.reshape(1, a.total()).col(3) != 255), 0);

  // Transparent canvas: alpha 10 is cut away, alpha 11 stays inside the crop.
  cv::Mat canvas(40, 40, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  canvas(cv::Rect(5, 10, 20, 10)).setTo(cv::Scalar(0, 0, 255, 255));
  canvas.at<cv::Vec4b>(2, 2) = {0, 0, 0, 10};
  canvas.at<cv::Vec4b>(35, 30) = {0, 0, 0, 11};
  const cv::Mat c = load_sticker_rgba(write_png(dir, "canvas.png", canvas));
  EXPECT_EQ(c.size(), cv::Size(26, 26));  // columns 5..30, rows 10..35
  EXPECT_EQ(c.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 255, 255));
  // An empty plate name is no plate.
  EXPECT_EQ(load_sticker_rgba(write_png(dir, "canvas2.png", canvas), std::string()).size(),
            c.size());

  EXPECT_THROW(load_sticker_rgba((dir / "missing.png").string()), std::runtime_error);
  // Too large by its header: refused before the pixels are decoded.
  EXPECT_THROW(
      load_sticker_rgba(write_png(dir, "huge.png", cv::Mat(8193, 2, CV_8UC3, cv::Scalar::all(9)))),
      std::runtime_error);
  EXPECT_THROW(
      load_sticker_rgba(write_png(dir, "clear.png", cv::Mat(8, 8, CV_8UC4, cv::Scalar(0)))),
      std::invalid_argument);
  EXPECT_THROW(load_sticker_rgba(write_png(dir, "grey.png", cv::Mat(8, 8, CV_8U, cv::Scalar(9)))),
               std::invalid_argument);
  // A 16-bit picture is read at 8 bits, as the renderer and clipforge read it.
  const cv::Mat deep = load_sticker_rgba(
      write_png(dir, "deep.png", cv::Mat(8, 8, CV_16UC4, cv::Scalar(2570, 5140, 7710, 65535))));
  ASSERT_EQ(deep.type(), CV_8UC4);
  EXPECT_EQ(deep.at<cv::Vec4b>(7, 7), cv::Vec4b(10, 20, 30, 255));
}

TEST(LoadSticker, PlateAddsItsMarginOnEverySide) {
  const auto dir = lv::testing::fresh_test_dir("sticker_plate");
  const std::string logo = testscene::write_logo((dir / "logo.png").string());
  const cv::Mat bare = load_sticker_rgba(logo);
  const int pad = static_cast<int>(std::nearbyint(0.16 * std::max(bare.rows, bare.cols)));
  for (const std::string mode : {"white", "black", "auto"}) {
    const cv::Mat plated = load_sticker_rgba(logo, mode);
    EXPECT_EQ(plated.size(), bare.size() + cv::Size(2 * pad, 2 * pad)) << mode;
    EXPECT_EQ(plated.at<cv::Vec4b>(plated.rows / 2, 1)[3], 255)
        << mode;  // the plate reaches the edge
  }
  const cv::Vec4b white =
      load_sticker_rgba(logo, std::string("white")).at<cv::Vec4b>(pad / 2, pad * 2);
  EXPECT_EQ(white, cv::Vec4b(242, 242, 242, 255));
  EXPECT_THROW(load_sticker_rgba(logo, std::string("pink")), std::invalid_argument);
}

TEST(WallSticker, RefusesNonFiniteSizeAndCentre) {
  const auto dir = lv::testing::fresh_test_dir("sticker_finite");
  const std::string logo = testscene::write_logo((dir / "logo.png").string());
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(WallSticker(logo, std::nullopt, nan), std::invalid_argument);
  EXPECT_THROW(WallSticker(logo, std::nullopt, inf), std::invalid_argument);
  EXPECT_THROW(WallSticker(logo, std::nullopt, 0.16, cv::Point2d(nan, 0.5)), std::invalid_argument);
  WallSticker ws(logo);
  EXPECT_THROW(ws.reset(cv::Point2d(0.5, inf)), std::invalid_argument);
}

TEST(WallSticker, GivenCentresAndSizes) {
  const auto dir = lv::testing::fresh_test_dir("sticker_at");
  const std::string square = testscene::write_logo((dir / "sq.png").string());
  const std::string wide =
      write_png(dir, "wide.png", cv::Mat(50, 100, CV_8UC3, cv::Scalar(0, 0, 200)));
  const cv::Size hd(1280, 720);
  struct Case {
    std::string logo;
    double width;
    cv::Point2d at;
    cv::Rect spot;
  };
  const Case cases[] = {
      {square, 0.16, {0.5, 0.5}, {538, 258, 204, 204}},
      {square, 0.16, {0, 0}, {-102, -102, 204, 204}},
      {square, 205.0 / 1280, {0, 0}, {-102, -102, 205, 205}},  // int(-102.5) = -102
      {wide, 0.16, {0.5, 0.5}, {538, 309, 204, 102}},
  };
  for (const Case& c : cases) {
    WallSticker ws(c.logo, std::nullopt, c.width, c.at);
    EXPECT_EQ(ws.choose_spot(grey_frame(hd, 128), no_person()), c.spot);
  }

  WallSticker ws(square, std::nullopt, 0.16, cv::Point2d(0.5, 0.5));
  EXPECT_FALSE(ws.where());
  const cv::Mat frame = grey_frame(hd, 128);
  const cv::Mat out = ws(frame, no_person());
  EXPECT_NE(out.data, frame.data);  // drawn on the first call
  ASSERT_TRUE(ws.spot);
  EXPECT_EQ(*ws.spot, cv::Rect(538, 258, 204, 204));
  EXPECT_EQ(*ws.where(), (Shares{0.4203, 0.3583, 0.1594, 0.2833}));

  // reset keeps a given centre, replaces it with a new one, and leaves M.
  ws.M = cv::Matx23d(1, 0, 5, 0, 1, 0);
  ws.reset();
  EXPECT_FALSE(ws.where());
  EXPECT_EQ(ws.at, cv::Point2d(0.5, 0.5));
  EXPECT_EQ(ws.M(0, 2), 5);
  ws.reset(cv::Point2d(0.2, 0.3));
  EXPECT_EQ(ws.at, cv::Point2d(0.2, 0.3));
  ws(frame, no_person());
  EXPECT_EQ(ws.spot->x, int(0.2 * 1280 - 102));
  EXPECT_EQ(ws.M(0, 2), 0);  // a new place starts from the identity
}

TEST(WallSticker, RectangleUnderScaleAndTooSmallSticker) {
  // Scaled by 1.1 about the origin: the centre moves, the sides grow 1.1 times.
  const Shares r =
      rect_shares({100, 100, 200, 100}, cv::Matx23d(1.1, 0, 0, 0, 1.1, 0), {1000, 500});
  EXPECT_EQ(r, (Shares{0.11, 0.22, 0.22, 0.22}));

  // A width that truncates to 0 pixels gives no spot and the frame back, every frame.
  const auto dir = lv::testing::fresh_test_dir("sticker_tiny");
  WallSticker ws(testscene::write_logo((dir / "logo.png").string()), std::nullopt, 0.0001,
                 cv::Point2d(0.5, 0.5));
  const cv::Mat frame = grey_frame({640, 360}, 90);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws(frame, no_person()).data, frame.data);
  EXPECT_FALSE(ws.where());
  EXPECT_EQ(ws.n, 3);
}

TEST(ChooseSpot, AutomaticChoiceOnGreyWall) {
  const auto dir = lv::testing::fresh_test_dir("sticker_auto");
  const std::string logo = testscene::write_logo((dir / "logo.png").string());
  const cv::Mat frame = grey_frame({1280, 720}, 128);
  WallSticker ws(logo);
  ws.person_sum = cv::Mat(90, 160, CV_32F, cv::Scalar(0));
  ws.n = 15;
  EXPECT_EQ(ws.choose_spot(frame, no_person()), cv::Rect(153, 145, 204, 204));

  // One frame of person on the chosen spot: busy at n = 15 (1/15 > 0.05),
  // not at n = 20 (1/20 is not above 0.05).
  ws.person_sum.at<float>(31, 32) = 1;
  EXPECT_NE(ws.choose_spot(frame, no_person()), cv::Rect(153, 145, 204, 204));
  ws.n = 20;
  EXPECT_EQ(ws.choose_spot(frame, no_person()), cv::Rect(153, 145, 204, 204));

  // The person everywhere in the upper band, or a frame too low for the band:
  // none. Settling, the box the person covered least: the band's right end,
  // where the person's columns stop short.
  ws.person_sum.rowRange(0, 60).setTo(15);
  EXPECT_FALSE(ws.choose_spot(frame, no_person()));
  ASSERT_TRUE(ws.choose_spot(frame, no_person(), true));
  ws.person_sum.rowRange(0, 60).colRange(140, 160).setTo(0);
  const auto settled = ws.choose_spot(frame, no_person(), true);
  ASSERT_TRUE(settled);
  EXPECT_GT(settled->x, 0.75 * 1280);
  EXPECT_FALSE(ws.choose_spot(frame, no_person()));
  ws.person_sum.setTo(0);
  EXPECT_FALSE(ws.choose_spot(grey_frame({1280, 300}, 128), no_person()));
}

TEST(WallSticker, WaitsFifteenFramesThenDraws) {
  const auto dir = lv::testing::fresh_test_dir("sticker_wait");
  WallSticker ws(testscene::write_logo((dir / "logo.png").string()));
  const cv::Mat frame = testscene::wall_canvas({640, 360}, 3);
  for (int i = 1; i < SPOT_WAIT_FRAMES; ++i) {
    EXPECT_EQ(ws(frame, no_person()).data, frame.data) << i;
    EXPECT_FALSE(ws.where());
  }
  EXPECT_NE(ws(frame, no_person()).data, frame.data);
  EXPECT_TRUE(ws.where());
  EXPECT_FALSE(ws.cur_points.empty());
  EXPECT_EQ(ws.cur_points, ws.ref_points);

  // Nowhere free: every call passes the frame through, the keep-out sums
  // every map of the wait, and after SPOT_SETTLE_FRAMES calls the sticker
  // settles for the candidate the person covers least.
  WallSticker blocked(testscene::write_logo((dir / "logo2.png").string()));
  const cv::Mat everyone(256, 256, CV_32F, cv::Scalar(1));
  for (int i = 1; i < SPOT_SETTLE_FRAMES; ++i)
    ASSERT_EQ(blocked(frame, everyone).data, frame.data) << i;
  EXPECT_EQ(blocked.n, SPOT_SETTLE_FRAMES - 1);
  EXPECT_EQ(blocked.waited, SPOT_SETTLE_FRAMES - 1);
  EXPECT_FALSE(blocked.spot);
  EXPECT_NE(blocked(frame, everyone).data, frame.data);
  EXPECT_TRUE(blocked.spot);

  // Followed on every tenth frame of 30 fps: the first search comes after
  // 0.5 s (2 calls), not 15 calls, and the search settles once 3 s have
  // passed (10 calls) instead of after 90.
  WallSticker sparse(testscene::write_logo((dir / "logo3.png").string()));
  int calls = 0;
  for (; !sparse.spot && calls < SPOT_SETTLE_FRAMES; ++calls)
    sparse.follow(frame, everyone, 100.0 + calls / 3.0);
  EXPECT_TRUE(sparse.spot);
  EXPECT_EQ(calls, 10);
}

TEST(WallSticker, APlaceThePersonHeldEarlyStaysOutForTheWholeWait) {
  // Maps at the keep-out's own size (160 x 90 for 1280 x 720). The person
  // fills the upper band for 4 calls, then stands on the spot an empty grey
  // wall gives, (153, 145, 204, 204), for 4 more, then leaves. Every map since
  // waiting began counts: the band is busy while 4 / n > 0.05, so nothing is
  // free before call 80, and the spot's cells (8 / n) are still busy then.
  const auto dir = lv::testing::fresh_test_dir("sticker_early");
  WallSticker ws(testscene::write_logo((dir / "logo.png").string()));
  const cv::Mat frame = grey_frame({1280, 720}, 128);
  const cv::Mat everyone(90, 160, CV_32F, cv::Scalar(1)), nobody(90, 160, CV_32F, cv::Scalar(0));
  cv::Mat on_spot = nobody.clone();
  on_spot(cv::Rect(19, 18, 26, 26)).setTo(1);  // frame pixels 152..359, 144..351
  int calls = 0;
  while (!ws.spot && calls < SPOT_SETTLE_FRAMES) {
    ws.follow(frame, calls < 4 ? everyone : calls < 8 ? on_spot : nobody);
    ++calls;
  }
  ASSERT_TRUE(ws.spot);
  EXPECT_EQ(calls, 80);
  EXPECT_EQ(ws.n, 80);
  EXPECT_TRUE((*ws.spot & cv::Rect(152, 144, 208, 208)).empty()) << *ws.spot;
}

TEST(WallSticker, NewFrameSizeStartsAgainAndResizesTheLogoOnce) {
  const auto dir = lv::testing::fresh_test_dir("sticker_size");
  WallSticker ws(testscene::write_logo((dir / "logo.png").string()), std::nullopt, 0.16,
                 cv::Point2d(0.5, 0.4));
  const cv::Mat small = testscene::wall_canvas({640, 360}, 4);
  ws(small, no_person());
  const uchar* lg = ws.lg.data;
  ws(small, no_person());
  EXPECT_EQ(ws.lg.data, lg);  // same spot size: no new resize
  const cv::Mat big = testscene::wall_canvas({1280, 720}, 4);
  const cv::Mat out = ws(big, no_person());  // tracking across sizes would fail
  EXPECT_NE(out.data, big.data);
  EXPECT_EQ(ws.spot->width, 204);
  EXPECT_EQ(*ws.lg_wh, cv::Size(204, 204));
  EXPECT_EQ(*ws.frame_hw, cv::Size(1280, 720));
  ws(big, no_person());
  EXPECT_EQ(ws.M(0, 0), 1);
}

TEST(WallSticker, WallTextureOnlyFromThePartInsideTheFrame) {
  const auto dir = lv::testing::fresh_test_dir("sticker_patch");
  const std::string logo = testscene::write_logo((dir / "logo.png").string());
  const cv::Mat frame = testscene::wall_canvas({640, 360}, 5);
  WallSticker above(logo, std::nullopt, 0.16, cv::Point2d(0.5, -0.5));  // wholly above
  EXPECT_EQ(above(frame, no_person()).data, frame.data);
  EXPECT_TRUE(above.spot);
  EXPECT_FALSE(above.wall_texture);
  WallSticker corner(logo, std::nullopt, 0.16, cv::Point2d(0, 0));  // a quarter inside
  corner(frame, no_person());
  ASSERT_TRUE(corner.wall_texture);
  EXPECT_GT(*corner.wall_texture, 0);
}

TEST(Compose, Thresholds) {
  struct S {
    std::optional<double> tex;
    double sigma;
  };
  for (const S& s : {S{std::nullopt, 0.6}, S{0.0, 0.6}, S{30.0, 1.4}, S{60.0, 1.4}, S{61.0, 0.6}})
    EXPECT_EQ(detail::sharpness_sigma(s.tex), s.sigma) << (s.tex ? *s.tex : -1);
  struct U {
    float v;
    int out;
  };
  for (const U& u : {U{0.5f, 128}, U{1.2f, 255}, U{-0.2f, 0}, U{0.4999f, 127}, U{1.0f, 255}})
    EXPECT_EQ(detail::to_u8(u.v), u.out) << u.v;
}

TEST(Compose, LightAndPersonOnAUniformWall) {
  const auto dir = lv::testing::fresh_test_dir("sticker_compose");
  const cv::Vec3b colour(200, 100, 50);
  const std::string logo = write_png(
      dir, "solid.png", cv::Mat(60, 60, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2])));
  struct Case {
    int wall;      // grey level of the wall
    float person;  // uniform person value
    double shade;  // expected light factor on the sticker
    double vis;    // expected visibility
  };
  // 51 is 0.2 of 255: the sticker darkens to 0.75; 153 (0.6) leaves it alone.
  const Case cases[] = {{51, 0.0f, 0.75, 1.0},
                        {153, 0.0f, 1.0, 1.0},
                        {153, 0.3f, 1.0, 1.0},
                        {153, 0.5f, 1.0, 0.5},
                        {153, 0.7f, 1.0, 0.0}};
  for (const Case& c : cases) {
    WallSticker ws(logo, std::nullopt, 0.2, cv::Point2d(0.5, 0.5));
    const cv::Mat frame = grey_frame({640, 360}, c.wall);
    const cv::Mat out = ws(frame, cv::Mat(64, 64, CV_32F, cv::Scalar(c.person)));
    const double a = 0.96 * c.vis, w = c.wall / 255.0;
    for (int ch = 0; ch < 3; ++ch) {
      const double want = (w * (1 - a) + colour[ch] / 255.0 * c.shade * a) * 255;
      EXPECT_NEAR(out.at<cv::Vec3b>(180, 320)[ch], want, 1.0)
          << "wall " << c.wall << " person " << c.person << " channel " << ch;
    }
  }
}

TEST(Compose, HiddenBehindThePerson) {
  const auto dir = lv::testing::fresh_test_dir("sticker_behind");
  WallSticker ws(testscene::write_logo((dir / "logo.png").string(), 160), std::nullopt, 0.25,
                 cv::Point2d(0.5, 0.45));
  const cv::Size fs(640, 360);
  testscene::Person p;
  p.present = true;
  p.centre = {390, 300};  // over the right part of the sticker
  p.axes = {70, 200};
  const testscene::Scene sc = testscene::render(
      testscene::wall_canvas(fs, 8), fs, 1, [](int) { return cv::Point(0, 0); },
      [&](int) { return p; });
  const cv::Mat out = ws(sc.frames[0], sc.persons[0]);
  fs::create_directories(fs::path(LV_BINARY_DIR) / "tests/artifacts");
  cv::imwrite((fs::path(LV_BINARY_DIR) / "tests/artifacts/feedscreen_wall.png").string(), out);

  // The sticker's disc spans columns 242..398 around row 162: drawn left of
  // the person, untouched where the person stands in front of it.
  const cv::Rect drawn(250, 140, 50, 40), hidden(360, 150, 20, 25);
  EXPECT_GT(cv::norm(out(drawn), sc.frames[0](drawn), cv::NORM_INF), 60);
  EXPECT_EQ(cv::norm(out(hidden), sc.frames[0](hidden), cv::NORM_INF), 0);
  // Outside the grown box nothing changes.
  EXPECT_EQ(cv::norm(out.rowRange(300, 360), sc.frames[0].rowRange(300, 360), cv::NORM_INF), 0);
}

TEST(Compose, HeldMIsHiddenBehindEachFramesOwnPerson) {
  // A still camera and a person walking across the sticker: followed once,
  // then drawn on later frames with that held M. Each drawing hides the
  // sticker behind its own frame's person and matches the drawing of a
  // sticker that followed every frame.
  const auto dir = lv::testing::fresh_test_dir("sticker_held");
  const std::string logo = testscene::write_logo((dir / "logo.png").string(), 160);
  const cv::Size fs(640, 360);
  const int T = 8;
  const testscene::Scene sc = testscene::render(
      testscene::wall_canvas(fs, 8), fs, T, [](int) { return cv::Point(0, 0); },
      [&](int t) {
        testscene::Person p;
        p.present = t > 0;
        p.centre = {250.0 + 25 * t, 300};
        p.axes = {40, 200};
        return p;
      });
  WallSticker held(logo, std::nullopt, 0.25, cv::Point2d(0.5, 0.45));
  WallSticker every(logo, std::nullopt, 0.25, cv::Point2d(0.5, 0.45));
  held.follow(sc.frames[0], sc.persons[0], 0.0);
  for (int t = 1; t < T; ++t) {
    SCOPED_TRACE("frame " + std::to_string(t));
    EXPECT_EQ(*held.followed(), 0.0);
    const cv::Mat out = held.draw(sc.frames[t], sc.persons[t]);
    every(sc.frames[t - 1], sc.persons[t - 1]);
    const cv::Mat ref = every(sc.frames[t], sc.persons[t]);
    EXPECT_LE(cv::norm(out, ref, cv::NORM_INF), 1.0);
    // Where this frame's person stands the frame is untouched; beside the
    // person, inside the sticker's disc, the sticker shows.
    const int px = cvRound(250.0 + 25 * t);
    const cv::Rect in_front(px - 10, 150, 20, 20), beside(px + 70, 150, 10, 20);
    EXPECT_EQ(cv::norm(out(in_front), sc.frames[t](in_front), cv::NORM_INF), 0);
    if (beside.x + beside.width < 390) {
      EXPECT_GT(cv::norm(out(beside), sc.frames[t](beside), cv::NORM_INF), 30);
    }
  }
}

TEST(WallSticker, FollowedStampsAndWaiting) {
  const auto dir = lv::testing::fresh_test_dir("sticker_stamp");
  WallSticker ws(testscene::write_logo((dir / "logo.png").string()), std::nullopt, 0.16,
                 cv::Point2d(0.5, 0.4));
  const cv::Mat frame = testscene::wall_canvas({640, 360}, 4);
  EXPECT_FALSE(ws.followed());
  EXPECT_FALSE(ws.wait_followed(1.0, 0.0));
  EXPECT_EQ(ws.draw(frame, no_person()).data, frame.data);  // nothing placed yet
  ws.follow(frame, no_person(), 2.5);
  EXPECT_EQ(*ws.followed(), 2.5);
  EXPECT_TRUE(ws.wait_followed(2.5, 0.0));
  EXPECT_FALSE(ws.wait_followed(3.0, 0.0));
  EXPECT_NE(ws.draw(frame, no_person()).data, frame.data);
  // Followed ahead of the drawing on a panning wall: a frame is drawn with
  // its own M, as the sticker that follows and draws each frame in turn
  // draws it, not with the newer one.
  const cv::Size fs(640, 360);
  const testscene::Scene sc = testscene::render(
      testscene::wall_canvas({fs.width + 200, fs.height + 20}, 6), fs, 12,
      [](int t) { return cv::Point(t < 8 ? 0 : 40, 0); }, [](int) { return testscene::Person(); });
  WallSticker ahead(testscene::write_logo((dir / "logo3.png").string()), std::nullopt, 0.16,
                    cv::Point2d(0.5, 0.4));
  WallSticker in_turn(testscene::write_logo((dir / "logo4.png").string()), std::nullopt, 0.16,
                      cv::Point2d(0.5, 0.4));
  cv::Mat own;
  for (int t = 0; t < 12; ++t) ahead.follow(sc.frames[t], sc.persons[t], t);
  for (int t = 0; t <= 7; ++t) own = in_turn(sc.frames[t], sc.persons[t]);
  EXPECT_LE(cv::norm(ahead.draw(sc.frames[7], sc.persons[7], 7.0), own, cv::NORM_INF), 1.0);
  EXPECT_GT(cv::norm(ahead.draw(sc.frames[7], sc.persons[7]), own, cv::NORM_INF), 30.0);
  EXPECT_GT(cv::norm(ahead.draw(sc.frames[7], sc.persons[7], 11.0), own, cv::NORM_INF), 30.0);

  // A frame of another size than the followed one is passed through.
  const cv::Mat other = testscene::wall_canvas({320, 180}, 4);
  EXPECT_EQ(ws.draw(other, no_person()).data, other.data);
}

TEST(PersonKeepout, RadiusFollowsTheMapWidth) {
  struct Case {
    int width;
    int side;  // extent of the keep-out of one person pixel
  };
  for (const Case& c : {Case{160, 27}, Case{10, 3}, Case{6, 3}}) {
    cv::Mat p(40, c.width, CV_32F, cv::Scalar(0));
    p.at<float>(20, c.width / 2) = 1;
    const cv::Mat k = WallSticker::person_keepout(p);
    const cv::Rect box = cv::boundingRect(k);
    EXPECT_EQ(box.height, std::min(c.side, 40)) << c.width;
    EXPECT_EQ(cv::countNonZero(k.row(20)), std::min(c.side, c.width)) << c.width;
  }
}

}  // namespace
}  // namespace lv::feedscreen
