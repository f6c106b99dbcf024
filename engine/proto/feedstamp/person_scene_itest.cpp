// The renderer on the synthetic person scene at 1920 x 1080, reading the mask
// through the live frame sampler as the render thread does.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/proto/feedstamp/feedstamp.hpp"
#include "engine/proto/live/sampler.hpp"
#include "tests/fixtures/person_scene.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedstamp {
namespace {

namespace fs = std::filesystem;
using fixtures::PersonScene;

std::string logo_file() {
  cv::Mat logo(180, 300, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(logo, {80, 90}, 70, cv::Scalar(30, 60, 230, 255), -1, cv::LINE_AA);
  cv::rectangle(logo, cv::Rect(170, 30, 40, 120), cv::Scalar(250, 250, 250, 255), -1);
  cv::rectangle(logo, cv::Rect(230, 30, 40, 120), cv::Scalar(20, 20, 20, 255), -1);
  const fs::path p = lv::testing::fresh_test_dir("feedstamp_scene") / "logo.png";
  EXPECT_TRUE(cv::imwrite(p.string(), logo));
  return p.string();
}

// The print on the chest of frame i, in full-frame pixels.
Quad chest_quad(const PersonScene& s, int i) {
  const cv::Rect2d c = s.chest();
  const cv::Point2d m(c.x + c.width / 2, c.y + c.height / 2);
  const double hw = 75, hh = 45;  // analysis pixels: a 300-pixel print
  Quad q;
  const cv::Point2d corners[4] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
  for (int k = 0; k < 4; ++k) q[size_t(k)] = s.map(i, m + corners[k]) * 2.0;
  return q;
}

struct Rendered {
  cv::Mat frame, out, mask_full;
  Quad q;
};

Rendered render(PrintRenderer& r, const PersonScene& s, int i, double vis = 1.0) {
  const fixtures::SceneFrame f = s.frame(i, true);
  cv::Mat p;
  f.person.convertTo(p, CV_32F, 1.0 / 255.0);
  const live::FrameSampler sampler(p, PersonScene::kFullW, PersonScene::kFullH);
  Rendered out{f.full, {}, sampler(), chest_quad(s, i)};
  out.out = r(f.full, out.q, MaskReader(sampler), std::nullopt, vis);
  return out;
}

cv::Mat luma(const cv::Mat& bgr) {
  cv::Mat y;
  cv::cvtColor(bgr, y, cv::COLOR_BGR2GRAY);
  return y;
}

TEST(PersonScene, NoInkOffThePerson) {
  const PersonScene scene({.seed = 5, .motion = fixtures::translation({30, 8}, 8)});
  PrintRenderer r(logo_file(), false);
  for (int i = 0; i < 6; ++i) {
    const Rendered x = render(r, scene, i);
    // Off the person, and off the softened mask's reach, only the colour bleed acts.
    cv::Mat off;
    cv::dilate(x.mask_full > 0, off, cv::Mat::ones(5, 5, CV_8U));
    off = off == 0;
    cv::Mat d;
    cv::absdiff(luma(x.frame), luma(x.out), d);
    double worst = 0;
    cv::minMaxLoc(d, nullptr, &worst, nullptr, nullptr, off);
    EXPECT_LE(worst, 1.0) << "frame " << i;
    // On the person the logo is printed.
    EXPECT_GT(cv::norm(x.frame, x.out, cv::NORM_INF), 60.0) << "frame " << i;
  }
  const Rendered last = render(r, scene, 6);
  const fs::path art = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(art);
  cv::Mat side;
  cv::hconcat(last.frame, last.out, side);
  cv::resize(side, side, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  ASSERT_TRUE(cv::imwrite((art / "feedstamp_person_scene.png").string(), side));
}

TEST(PersonScene, InvisiblePrintOnlyBleedsColour) {
  const PersonScene scene({.seed = 6});
  PrintRenderer r(logo_file(), false);
  const Rendered x = render(r, scene, 0, 0.0);
  ASSERT_NE(x.out.data, x.frame.data);
  cv::Mat d;
  cv::absdiff(luma(x.frame), luma(x.out), d);
  EXPECT_LE(cv::norm(d, cv::NORM_INF), 1.0);
  // Whatever changed lies in a band of a few pixels around the logo's quad.
  cv::Mat band = cv::Mat::zeros(x.frame.size(), CV_8U);
  std::vector<cv::Point> poly;
  for (const auto& p : x.q) poly.emplace_back(int(std::lround(p.x)), int(std::lround(p.y)));
  cv::fillConvexPoly(band, poly, 255);
  cv::dilate(band, band, cv::getStructuringElement(cv::MORPH_ELLIPSE, {31, 31}));
  cv::Mat changed;
  cv::absdiff(x.frame, x.out, changed);
  cv::cvtColor(changed, changed, cv::COLOR_BGR2GRAY);
  changed = changed > 0;
  EXPECT_GT(cv::countNonZero(changed), 100);  // the colour did bleed
  EXPECT_EQ(cv::countNonZero(changed & ~band), 0);
}

TEST(PersonScene, StillSceneSettles) {
  const PersonScene scene({.seed = 7});
  PrintRenderer r(logo_file(), false);
  cv::Mat prev;
  for (int i = 0; i < 12; ++i) {
    const Rendered x = render(r, scene, 0);
    if (i == 11) {
      EXPECT_LE(cv::norm(x.out, prev, cv::NORM_INF), 1.0);
    }
    prev = x.out;
  }
}

}  // namespace
}  // namespace lv::feedstamp
