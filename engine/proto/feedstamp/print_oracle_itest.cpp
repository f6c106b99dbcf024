// The renderer against a NumPy + OpenCV reference renderer (print_oracle.py)
// on a seeded scene: six calls with the fold bend on and statistics on every
// second call, live and from a look archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/badgetone/badgetone.hpp"
#include "engine/proto/feedstamp/feedstamp.hpp"
#include "engine/proto/feedstamp/plate.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedstamp {
namespace {

namespace fs = std::filesystem;

// The module's settings are read once per process: set them before any test runs.
const bool kEnvSet = [] {
  ::setenv("PRINT_FOLDS", "1", 1);
  ::setenv("LIVE_STATS_EVERY", "2", 1);
  ::unsetenv("LIVE_PRECOMP");
  return true;
}();

constexpr int kW = 640, kH = 360, kCalls = 6;

struct Scene {
  cv::Mat frame, mask, logo;
  std::vector<Quad> quads;
  std::vector<double> vis;
};

// The shirt's top edge (the mask's outline there), its colour and the
// background's brightness range.
struct SceneOptions {
  int shirt_top = 12;
  cv::Vec3f shirt{0.55f, 0.42f, 0.35f};
  double bg_lo = 0.2, bg_hi = 0.5;
  cv::Point2d step{6.0, 0.0};  // the print's move per call
};

Scene make_scene(const SceneOptions& opt = {}) {
  Scene s;
  cv::RNG rng(20261214);
  // Background, then a shirt with woven noise, stripes and soft folds.
  cv::Mat bg(kH, kW, CV_32FC3), noise(kH, kW, CV_32FC3);
  rng.fill(bg, cv::RNG::UNIFORM, cv::Scalar::all(opt.bg_lo), cv::Scalar::all(opt.bg_hi));
  cv::GaussianBlur(bg, bg, cv::Size(0, 0), 3);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(0.04));
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 0.8);
  s.mask = cv::Mat::zeros(kH, kW, CV_32F);
  cv::rectangle(s.mask, cv::Rect(50, opt.shirt_top, 550, kH), cv::Scalar(1), -1);
  cv::GaussianBlur(s.mask, s.mask, cv::Size(0, 0), 2);
  cv::Mat shirt(kH, kW, CV_32FC3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float fold = 0.12f * std::sin(x * 0.16f + 0.4f * std::sin(y * 0.05f));
      const float stripe = (x / 9) % 2 ? 0.03f : 0.f;
      const cv::Vec3f base = opt.shirt;
      shirt.at<cv::Vec3f>(y, x) = base * (1.f + fold) + cv::Vec3f::all(stripe);
    }
  shirt += noise;
  s.frame.create(kH, kW, CV_8UC3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float m = s.mask.at<float>(y, x);
      const cv::Vec3f v = shirt.at<cv::Vec3f>(y, x) * m + bg.at<cv::Vec3f>(y, x) * (1 - m);
      for (int c = 0; c < 3; ++c)
        s.frame.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(v[c] * 255.f);
    }

  // A soft-edged logo: a red disc, white and dark bars, a blurred alpha.
  s.logo = cv::Mat(80, 120, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(s.logo, {36, 40}, 26, cv::Scalar(40, 30, 220, 255), -1, cv::LINE_AA);
  cv::rectangle(s.logo, cv::Rect(70, 14, 12, 52), cv::Scalar(245, 245, 245, 255), -1);
  cv::rectangle(s.logo, cv::Rect(90, 14, 12, 52), cv::Scalar(30, 30, 30, 255), -1);
  std::vector<cv::Mat> ch;
  cv::split(s.logo, ch);
  cv::GaussianBlur(ch[3], ch[3], cv::Size(0, 0), 1.2);
  cv::merge(ch, s.logo);

  for (int i = 0; i < kCalls; ++i) {
    const cv::Point2d d = opt.step * i;
    s.quads.push_back({cv::Point2d(300, 160) + d, cv::Point2d(344, 164) + d,
                       cv::Point2d(342, 195) + d, cv::Point2d(298, 191) + d});
    s.vis.push_back(i == 4 ? 0.7 : 1.0);
  }
  return s;
}

struct Oracle {
  std::vector<cv::Mat> out;
  std::vector<cv::Rect> window;
  std::vector<std::string> looks;
};

npz::Archive archive_arrays(int n) {
  cv::RNG rng(7);
  std::vector<double> Lfab, defocus, level, cast, fab;
  for (int i = 0; i < n; ++i) {
    Lfab.push_back(i == 2 ? std::nan("") : 0.3 + 0.05 * i);
    defocus.push_back(0.4 + 0.3 * i);
    level.push_back(0.7 + 0.05 * i);
    for (double c : {1.1, 0.95, 0.9}) cast.push_back(c);
    for (double c : {0.55, 0.42, 0.35}) fab.push_back(c);
  }
  auto field = [&](int g) {
    std::vector<float> v(size_t(n) * g * g * 2);
    for (auto& x : v) x = static_cast<float>(rng.uniform(-0.3, 0.3));
    return npz::Array::f4({size_t(n), size_t(g * g), 2}, v);
  };
  const size_t un = size_t(n);
  const double shutter = 0.45;
  return {{"Lfab", npz::Array::f8({un}, Lfab)},
          {"cast", npz::Array::f8({un, 3}, cast)},
          {"fab_rgb", npz::Array::f8({un, 3}, fab)},
          {"defocus", npz::Array::f8({un}, defocus)},
          {"level", npz::Array::f8({un}, level)},
          {"B", field(12)},
          {"Sh", field(16)},
          {"shutter", npz::Array::f8({}, std::span<const double>(&shutter, 1))}};
}

npz::Array bgra_array(const cv::Mat& m) {
  CV_Assert(m.type() == CV_8UC4 && m.isContinuous());
  return npz::Array::u1({size_t(m.rows), size_t(m.cols), 4}, {m.data, m.total() * 4});
}

Oracle run_oracle(const Scene& s, const fs::path& dir, const npz::Archive& extra) {
  std::vector<double> q;
  for (const Quad& quad : s.quads)
    for (const auto& p : quad) {
      q.push_back(p.x);
      q.push_back(p.y);
    }
  npz::Archive in = {{"frame", npz::Array::u1({kH, kW, 3}, {s.frame.data, s.frame.total() * 3})},
                     {"mask", npz::Array::f4({kH, kW}, {s.mask.ptr<float>(), s.mask.total()})},
                     {"quads", npz::Array::f8({size_t(kCalls), 4, 2}, q)},
                     {"vis", npz::Array::f8({size_t(kCalls)}, s.vis)}};
  bool own_logo = false;
  for (const auto& m : extra) {
    in.push_back(m);
    own_logo = own_logo || m.first == "logo";
  }
  if (!own_logo) in.emplace_back("logo", bgra_array(s.logo));
  npz::save_npz((dir / "in.npz").string(), in, false);
  const auto r =
      process::run({LV_PYTHON, std::string(LV_TEST_DIR) + "/print_oracle.py",
                    std::string(LV_SOURCE_DIR) + "/engine/lumivarn_engine/config/defaults.json",
                    (dir / "in.npz").string(), (dir / "out.npz").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  Oracle o;
  if (r.status != 0) return o;
  const npz::Archive a = npz::load_npz((dir / "out.npz").string());
  const npz::Array& out = npz::member(a, "out");
  const npz::Array& win = npz::member(a, "window");
  const auto wins = win.view<int64_t>();
  for (int i = 0; i < kCalls; ++i) {
    o.out.push_back(
        cv::Mat(kH, kW, CV_8UC3,
                const_cast<uint8_t*>(out.view<uint8_t>().data()) + size_t(i) * kH * kW * 3)
            .clone());
    o.window.emplace_back(int(wins[4 * i]), int(wins[4 * i + 1]),
                          int(wins[4 * i + 2] - wins[4 * i]),
                          int(wins[4 * i + 3] - wins[4 * i + 1]));
  }
  const auto looks = npz::member(a, "looks").view<uint8_t>();
  std::stringstream text(std::string(looks.begin(), looks.end()));
  for (std::string line; std::getline(text, line);) o.looks.push_back(line);
  return o;
}

void compare(const Scene& s, const Oracle& o, const std::vector<cv::Mat>& ours,
             const std::vector<std::string>& looks, const std::string& what) {
  ASSERT_EQ(o.out.size(), size_t(kCalls)) << what;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(what + ", call " + std::to_string(i + 1));
    EXPECT_EQ(looks[size_t(i)], o.looks[size_t(i)]);
    cv::Mat diff;
    cv::absdiff(ours[size_t(i)], o.out[size_t(i)], diff);
    double worst = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 2.0);
    const cv::Rect w = o.window[size_t(i)];
    const cv::Mat in_win = diff(w).reshape(1);
    const double share = 1.0 - double(cv::countNonZero(in_win > 1)) / double(in_win.total());
    EXPECT_GE(share, 0.995);
    // Outside the window the frame comes back byte for byte.
    cv::Mat outside = ours[size_t(i)].clone(), frame = s.frame.clone();
    outside(w).setTo(0);
    frame(w).setTo(0);
    EXPECT_EQ(cv::norm(outside, frame, cv::NORM_INF), 0.0);
    // The print is there: the window changed.
    EXPECT_GT(cv::norm(ours[size_t(i)](w), s.frame(w), cv::NORM_INF), 40.0);
  }
}

// The scene's calls through `r`, each frame's print and look, the look
// archive's entries used when `archive`.
std::pair<std::vector<cv::Mat>, std::vector<std::string>> render_calls(PrintRenderer& r,
                                                                       const Scene& s,
                                                                       bool archive) {
  std::map<int, Quad> quads;
  for (int i = 0; i < kCalls; ++i) quads[i] = s.quads[size_t(i)];
  r.set_quads(quads);
  std::vector<cv::Mat> ours;
  std::vector<std::string> looks;
  for (int i = 0; i < kCalls; ++i) {
    ours.push_back(r(s.frame, s.quads[size_t(i)], MaskReader(s.mask),
                     archive ? std::optional<int>(i) : std::nullopt, s.vis[size_t(i)]));
    looks.push_back(pyjson::dumps(r.look()->to_json()));
  }
  return {std::move(ours), std::move(looks)};
}

TEST(PrintOracle, LiveCallsMatchTheReference) {
  ASSERT_TRUE(kEnvSet);
  ASSERT_EQ(settings().stats_every, 2);
  ASSERT_EQ(settings().print_displace, 0.2);
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_oracle");
  const Scene s = make_scene();
  ASSERT_TRUE(cv::imwrite((dir / "logo.png").string(), s.logo));
  PrintRenderer r((dir / "logo.png").string(), false);
  std::vector<cv::Mat> ours;
  std::vector<std::string> looks;
  for (int i = 0; i < kCalls; ++i) {
    ours.push_back(
        r(s.frame, s.quads[size_t(i)], MaskReader(s.mask), std::nullopt, s.vis[size_t(i)]));
    looks.push_back(pyjson::dumps(r.look()->to_json()));
  }
  compare(s, run_oracle(s, dir, {}), ours, looks, "live");

  const fs::path art = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(art);
  cv::Mat side;
  cv::hconcat(s.frame, ours.back(), side);
  ASSERT_TRUE(cv::imwrite((art / "feedstamp_oracle_scene.png").string(), side));
}

TEST(PrintOracle, ArchiveCallsMatchTheReference) {
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_oracle");
  const Scene s = make_scene();
  ASSERT_TRUE(cv::imwrite((dir / "logo.png").string(), s.logo));
  const npz::Archive arch = archive_arrays(kCalls);
  npz::save_npz((dir / "look.npz").string(), arch, false);
  ::setenv("LIVE_PRECOMP", (dir / "look.npz").c_str(), 1);
  PrintRenderer r((dir / "logo.png").string(), false);
  ::unsetenv("LIVE_PRECOMP");
  ASSERT_TRUE(r.has_archive());
  std::map<int, Quad> quads;
  for (int i = 0; i < kCalls; ++i) quads[i] = s.quads[size_t(i)];
  r.set_quads(quads);
  std::vector<cv::Mat> ours;
  std::vector<std::string> looks;
  for (int i = 0; i < kCalls; ++i) {
    ours.push_back(r(s.frame, s.quads[size_t(i)], MaskReader(s.mask), i, s.vis[size_t(i)]));
    looks.push_back(pyjson::dumps(r.look()->to_json()));
  }
  compare(s, run_oracle(s, dir, arch), ours, looks, "archive");
}

// The shirt's top edge 60 px above the print on a dark background, the print
// moving down across it: the edge blur meter measures the edge's softness
// (the mask's 2 px blur) and the smear along the motion every second call.
// The logo is printed on a white backing plate, live and from a look archive
// (whose shading field carries a sheen).
TEST(PrintOracle, MeasuredEdgeBlurAndPlateMatchTheReference) {
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_oracle");
  SceneOptions opt;
  opt.shirt_top = 100;
  opt.bg_lo = 0.02;
  opt.bg_hi = 0.08;
  opt.step = {0.0, 6.0};
  const Scene s = make_scene(opt);
  ASSERT_TRUE(cv::imwrite((dir / "logo.png").string(), s.logo));
  const npz::Archive arch = archive_arrays(kCalls);
  npz::save_npz((dir / "look.npz").string(), arch, false);
  const cv::Mat plated = build_plate(s.logo, "white");
  const double one = 1.0;
  for (const bool archive : {false, true}) {
    if (archive) ::setenv("LIVE_PRECOMP", (dir / "look.npz").c_str(), 1);
    PrintRenderer r((dir / "logo.png").string(), true, "white");
    ::unsetenv("LIVE_PRECOMP");
    const auto [ours, looks] = render_calls(r, s, archive);
    EXPECT_EQ(r.recolour_info(), pyjson::Value::object({{"why", "colour chosen in the app"}}));
    // A measured defocus, not the 0.8 px default, and a measured smear.
    EXPECT_GT(r.look()->defocus, 1.2);
    EXPECT_TRUE(r.look()->mblur.has_value());
    npz::Archive extra = {{"logo", bgra_array(plated)}, {"plate", npz::Array::f8({}, {&one, 1})}};
    if (archive) extra.insert(extra.end(), arch.begin(), arch.end());
    compare(s, run_oracle(s, dir, extra), ours, looks, archive ? "plate, archive" : "plate");
  }
}

// A logo of 1500 x 1000 with hard edges and fine strokes on a print about 92
// pixels wide, live and from a look archive (sharp: a defocus from 0.4 px):
// its canvas is cut from the whole logo, as the reference does.
TEST(PrintOracle, LargeLogoMatchesTheReference) {
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_oracle");
  Scene s = make_scene();
  for (Quad& q : s.quads)
    for (size_t k = 1; k < 4; ++k) q[k] = q[0] + (q[k] - q[0]) * 2.1;
  s.logo = cv::Mat(1000, 1500, CV_8UC4, cv::Scalar(200, 120, 30, 255));
  cv::circle(s.logo, {450, 500}, 330, cv::Scalar(40, 30, 220, 255), -1);
  cv::rectangle(s.logo, cv::Rect(875, 175, 150, 650), cv::Scalar(245, 245, 245, 255), -1);
  cv::rectangle(s.logo, cv::Rect(1125, 175, 150, 650), cv::Scalar(30, 30, 30, 255), -1);
  for (int x = 60; x < 1440; x += 6)  // 3 pixels on, 3 off, as small lettering
    cv::rectangle(s.logo, cv::Rect(x, 880, 3, 100), cv::Scalar(250, 250, 250, 255), -1);
  ASSERT_TRUE(cv::imwrite((dir / "logo.png").string(), s.logo));
  const npz::Archive arch = archive_arrays(kCalls);
  npz::save_npz((dir / "look.npz").string(), arch, false);
  for (const bool archive : {false, true}) {
    if (archive) ::setenv("LIVE_PRECOMP", (dir / "look.npz").c_str(), 1);
    PrintRenderer r((dir / "logo.png").string(), false);
    ::unsetenv("LIVE_PRECOMP");
    const auto [ours, looks] = render_calls(r, s, archive);
    compare(s, run_oracle(s, dir, archive ? arch : npz::Archive{}), ours, looks,
            archive ? "large logo, archive" : "large logo");
  }
}

// A dark shirt under a logo of dark neutral bars: the colour choice turns
// them near-white, the renderer prints its picture and reports the target.
TEST(PrintOracle, RecolourMatchesTheReference) {
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_oracle");
  SceneOptions opt;
  opt.shirt = {0.09f, 0.09f, 0.1f};
  Scene s = make_scene(opt);
  s.logo.setTo(cv::Scalar(0, 0, 0, 0));
  for (int x = 8; x + 10 < s.logo.cols; x += 18)
    cv::rectangle(s.logo, cv::Rect(x, 12, 10, 56), cv::Scalar(40, 40, 40, 255), -1);
  ASSERT_TRUE(cv::imwrite((dir / "logo.png").string(), s.logo));
  // The choice as the renderer makes it on its first call: the 8-bit mask cut from the float one.
  cv::Mat mask8(kH, kW, CV_8U);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      mask8.at<uchar>(y, x) =
          static_cast<uchar>(std::clamp(s.mask.at<float>(y, x), 0.f, 1.f) * 255.f);
  const badgetone::Choice choice = badgetone::choose_recolour(s.logo, s.frame, mask8, s.quads[0]);
  ASSERT_FALSE(choice.picture.empty()) << pyjson::dumps(choice.info);
  ASSERT_EQ(choice.info.at("to"), pyjson::Value("near-white"));

  PrintRenderer r((dir / "logo.png").string(), true);
  std::vector<cv::Mat> ours;
  std::vector<std::string> looks;
  for (int i = 0; i < kCalls; ++i) {
    ours.push_back(
        r(s.frame, s.quads[size_t(i)], MaskReader(s.mask), std::nullopt, s.vis[size_t(i)]));
    looks.push_back(pyjson::dumps(r.look()->to_json()));
  }
  EXPECT_EQ(r.recolour_info(), choice.info);
  EXPECT_EQ(r.look()->contrast, "near-white");
  const std::string info = pyjson::dumps(choice.info);
  compare(s,
          run_oracle(s, dir,
                     {{"recolour_info",
                       npz::Array::u1({info.size()}, {reinterpret_cast<const uint8_t*>(info.data()),
                                                      info.size()})},
                      {"recolour_logo", bgra_array(choice.picture)}}),
          ours, looks, "recolour");
}

}  // namespace
}  // namespace lv::feedstamp
