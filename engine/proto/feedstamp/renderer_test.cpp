#include "engine/proto/feedstamp/feedstamp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/proto/feedstamp/renderer_internal.hpp"
#include "engine/proto/live/sampler.hpp"
#include "support/npz.hpp"
#include "support/pyjson.hpp"
#include "tests/fixtures/person_scene.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/zero_png.hpp"

namespace lv::feedstamp {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Quad rect_quad(double x, double y, double w, double h) {
  return picture::rect_quad<double>(x, y, w, h);
}

// A renderer on a logo written to the test's folder.
std::string write_logo(const cv::Mat& logo, const std::string& name = "logo.png") {
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_renderer");
  const fs::path p = dir / name;
  EXPECT_TRUE(cv::imwrite(p.string(), logo));
  return p.string();
}

cv::Mat coloured_logo(int w = 60, int h = 40) {
  cv::Mat logo(h, w, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::rectangle(logo, cv::Rect(4, 4, w - 8, h - 8), cv::Scalar(40, 180, 230, 255), -1);
  return logo;
}

// A textured grey shirt filling the frame.
cv::Mat shirt_frame(int w, int h, uint64_t seed = 3) {
  cv::Mat f(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(f, cv::RNG::UNIFORM, cv::Scalar::all(100), cv::Scalar::all(140));
  return f;
}

TEST(Settings, FromTheEnvironmentTexts) {
  struct Case {
    std::optional<std::string> every, folds;
    int stats_every;
    double displace;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3, 0.0},
      {"1", "1", 1, 0.2},
      {" 7 ", "0", 7, 0.0},
      {"3", "true", 3, 0.0},
      {"3", "1 ", 3, 0.0},
  };
  for (const Case& c : cases) {
    const Settings s = detail::parse_settings(c.every, c.folds);
    EXPECT_EQ(s.stats_every, c.stats_every);
    EXPECT_EQ(s.print_displace, c.displace);
  }
  for (const char* bad : {"0", "-2", "2.5", "x", ""})
    EXPECT_THROW(detail::parse_settings(std::string(bad), std::nullopt), std::invalid_argument)
        << bad;
}

TEST(MotionKernel, CellsAlongTheMotion) {
  struct Case {
    double smear;
    cv::Point2d v;
    int k;
    std::vector<cv::Point> cells;  // (column, row)
  };
  const Case cases[] = {
      {1.2, {0, 3}, 3, {{1, 0}, {1, 1}, {1, 2}}},
      {2.5, {5, 0}, 3, {{0, 1}, {1, 1}, {2, 1}}},
      {2.5, {3, 4}, 3, {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}}},
      {4.2, {6, 6}, 5, {{1, 1}, {2, 2}, {3, 3}}},
      {6.0, {-15, 5}, 7, {{5, 2}, {6, 2}, {2, 3}, {3, 3}, {4, 3}, {0, 4}, {1, 4}}},
  };
  for (const Case& c : cases) {
    const cv::Mat k = detail::motion_kernel(c.smear, c.v);
    ASSERT_EQ(k.rows, c.k) << c.smear;
    ASSERT_EQ(k.cols, c.k);
    cv::Mat expect = cv::Mat::zeros(c.k, c.k, CV_32F);
    for (const cv::Point& p : c.cells) expect.at<float>(p) = 1.0f / float(c.cells.size());
    EXPECT_LT(cv::norm(k, expect, cv::NORM_INF), 1e-7) << c.smear << " " << c.v << "\n" << k;
  }
}

TEST(PrintWindow, MarginSmearAndClipping) {
  EXPECT_EQ(detail::smear_and_pad(0.5, {400, 0}, 1920, 1080), std::make_pair(96.0, 136));
  EXPECT_EQ(detail::smear_and_pad(0.5, {0, 0}, 1920, 1080), std::make_pair(0.0, 40));
  EXPECT_EQ(detail::smear_and_pad(0.5, {3, 4}, 1920, 1080), std::make_pair(2.5, 42));

  EXPECT_EQ(detail::print_window(rect_quad(100.5, 50.2, 30, 20), 40, 640, 360),
            cv::Rect(60, 10, 111, 101));
  EXPECT_EQ(detail::print_window(rect_quad(10, 300, 30, 20), 40, 640, 360),
            cv::Rect(0, 260, 80, 100));  // clipped at the left and bottom
  // Left of the frame: 3 pixels of window end the call, 4 go on.
  EXPECT_FALSE(detail::print_window(rect_quad(-80, 100, 43, 20), 40, 640, 360));
  EXPECT_EQ(detail::print_window(rect_quad(-80, 100, 44, 20), 40, 640, 360)->width, 4);
  // Far-off corners are clamped before any conversion to int.
  EXPECT_FALSE(detail::print_window(rect_quad(1e15, 1e15, 1e14, 1e14), 40, 640, 360));
  EXPECT_FALSE(detail::print_window(rect_quad(-1e300, 0, 1e290, 10), 40, 640, 360));
}

TEST(MaskReader, ArrayBoxesAndWholeFrame) {
  cv::Mat m(60, 80, CV_32F);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) m.at<float>(y, x) = float(y * 1000 + x);
  const MaskReader r(m);
  EXPECT_EQ(r().data, m.data);
  const cv::Mat b = r({10, 20, 30, 40});
  ASSERT_EQ(b.size(), cv::Size(20, 20));
  EXPECT_EQ(b.at<float>(0, 0), 20010.0f);
  EXPECT_EQ(b.at<float>(19, 19), 39029.0f);
}

TEST(PrintRenderer, FirstCallLookWithoutFabric) {
  PrintRenderer r(write_logo(coloured_logo()), false);
  EXPECT_EQ(r.look(), nullptr);
  EXPECT_TRUE(r.recolour_info().is_null());
  const cv::Mat frame = shirt_frame(320, 240);
  const cv::Mat none = cv::Mat::zeros(240, 320, CV_32F);
  const cv::Mat out = r(frame, rect_quad(130, 90, 60, 40), MaskReader(none));
  ASSERT_NE(r.look(), nullptr);
  EXPECT_EQ(pyjson::dumps(r.look()->to_json()),
            R"({"level": 0.949, "defocus": 0.8, "shutter": 0.5, "mblur": null, )"
            R"("contrast": null, "blend": null, "fab_L": null, "busy": null})");
  EXPECT_EQ(pyjson::dumps(r.recolour_info()), R"({"why": "colour chosen in the app"})");
  // No mask: no ink, the colour bleed only moves chroma around the logo.
  EXPECT_NE(out.data, frame.data);
  cv::Mat y0, y1;
  cv::cvtColor(frame, y0, cv::COLOR_BGR2GRAY);
  cv::cvtColor(out, y1, cv::COLOR_BGR2GRAY);
  EXPECT_LE(cv::norm(y0, y1, cv::NORM_INF), 2.0);
}

TEST(PrintRenderer, StatisticsCountAndMotion) {
  PrintRenderer r(write_logo(coloured_logo()), false);
  const cv::Mat frame = shirt_frame(320, 240);
  const cv::Mat mask = cv::Mat::ones(240, 320, CV_32F);
  const std::vector<size_t> fed = {1, 1, 1, 2, 2, 2, 3};  // with the default of every third call
  for (size_t i = 0; i < fed.size(); ++i) {
    r(frame, rect_quad(100 + 5.0 * i, 90, 60, 40), MaskReader(mask));
    EXPECT_EQ(r.filters().scene_grey.recent().size(), fed[i]) << "call " << i + 1;
    EXPECT_EQ(r.filters().Lfab.recent().size(), fed[i]) << "call " << i + 1;
    EXPECT_EQ(r.k_frame(), int(i + 1));
  }
  EXPECT_EQ(*r.prev_centre(), cv::Point2d(130 + 30, 110));
  EXPECT_TRUE(r.shutter_samples().empty());  // the meter finds no outline to measure
  // The fabric was measured: the look has the fabric's lightness and texture.
  EXPECT_TRUE(r.look()->fab_L.has_value());
  EXPECT_TRUE(r.look()->busy.has_value());
  EXPECT_TRUE(r.look()->blend.has_value());
}

// The pictures of a statistics call against the whole-frame conversions, to
// the bit: sizes with whole thumbnail blocks and without, split and not.
TEST(StatsPictures, EqualWholeFrameConversionsWhereRead) {
  struct Case {
    int w, h;
    cv::Rect box;
  };
  const Case cases[] = {{1920, 1080, {500, 100, 900, 800}}, {1280, 720, {0, 0, 1280, 720}},
                        {640, 480, {600, 470, 40, 10}},     {1366, 768, {10, 20, 300, 200}},
                        {330, 97, {5, 5, 100, 90}},         {160, 90, {0, 0, 160, 90}}};
  cv::RNG rng(7);
  for (const Case& c : cases) {
    cv::Mat frame(c.h, c.w, CV_8UC3);
    rng.fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<uint8_t> rows(size_t(c.h));
    for (auto& r : rows) r = uint8_t(rng.uniform(0, 3) == 0);
    cv::Mat img, gray, full_gray, thumb;
    frame.convertTo(img, CV_32F, 1.0 / 255.0);
    cv::cvtColor(img, full_gray, cv::COLOR_BGR2GRAY);
    cv::resize(img, thumb, shirtink::fabric_thumb_size(c.w, c.h), 0, 0, cv::INTER_AREA);
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " on " +
                   std::to_string(threads));
      cv::Mat i2, g2, t2;
      detail::stats_pictures(frame, c.box, rows, i2, g2, t2, threads);
      ASSERT_EQ(t2.size(), thumb.size());
      EXPECT_EQ(std::memcmp(t2.data, thumb.data, thumb.total() * thumb.elemSize()), 0);
      cv::Mat a = img(c.box).clone(), b = i2(c.box).clone();
      EXPECT_EQ(std::memcmp(a.data, b.data, a.total() * a.elemSize()), 0);
      int compared = 0;
      for (int y = 0; y < c.h; ++y) {
        if (!rows[size_t(y)]) continue;
        ++compared;
        ASSERT_EQ(std::memcmp(full_gray.ptr(y), g2.ptr(y), size_t(c.w) * sizeof(float)), 0)
            << "row " << y;
      }
      EXPECT_GT(compared, 0);
    }
  }
  // An empty box, as the renderer's statistics pass it: the same thumbnail and
  // grey rows, and no frame-sized float picture kept for nothing.
  {
    cv::Mat frame(1080, 1920, CV_8UC3), f32, full_gray, thumb, i2(8, 8, CV_32FC3), g2, t2;
    rng.fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    frame.convertTo(f32, CV_32F, 1.0 / 255.0);
    cv::cvtColor(f32, full_gray, cv::COLOR_BGR2GRAY);
    cv::resize(f32, thumb, shirtink::fabric_thumb_size(1920, 1080), 0, 0, cv::INTER_AREA);
    std::vector<uint8_t> rows(1080, 0);
    for (int y = 0; y < 1080; y += 8) rows[size_t(y)] = 1;
    detail::stats_pictures(frame, cv::Rect(), rows, i2, g2, t2, 2);
    EXPECT_TRUE(i2.empty());
    ASSERT_EQ(t2.size(), thumb.size());
    EXPECT_EQ(std::memcmp(t2.data, thumb.data, thumb.total() * thumb.elemSize()), 0);
    for (int y = 0; y < 1080; y += 8)
      ASSERT_EQ(std::memcmp(full_gray.ptr(y), g2.ptr(y), 1920 * sizeof(float)), 0) << "row " << y;
  }
  // No box: no thumbnail.
  cv::Mat i2, g2, t2(4, 4, CV_32FC3);
  detail::stats_pictures(cv::Mat(40, 60, CV_8UC3, cv::Scalar::all(9)), std::nullopt,
                         std::vector<uint8_t>(40, 1), i2, g2, t2, 1);
  EXPECT_TRUE(t2.empty());
}

// On the moving person, a renderer whose statistics split over two threads and
// one readied by prepare() give the plain renderer's pictures and looks.
TEST(PrintRenderer, SplitStatisticsAndPrepareChangeNothing) {
  const fixtures::PersonScene scene({.seed = 3, .motion = fixtures::translation({40, 12}, 4)});
  const std::string logo = write_logo(coloured_logo(120, 80));
  PrintRenderer plain(logo), prepared(logo), outside(logo), self_measured(logo), readied(logo);
  // The row work over 2, 3 and 5 threads.
  std::vector<std::unique_ptr<PrintRenderer>> split;
  for (const int n : {2, 3, 5}) {
    split.push_back(std::make_unique<PrintRenderer>(logo));
    split.back()->set_split_threads(n);
  }
  outside.set_statistics_outside(true);
  self_measured.set_statistics_outside(true);
  // Readied away from the calls, as the engine readies a renderer that has
  // not printed yet: prepared and measured before its first call.
  readied.set_statistics_outside(true);
  for (const PrintRenderer* r : {&plain, &prepared, &outside, &readied}) EXPECT_FALSE(r->ready());
  const int every = settings().stats_every;
  std::optional<cv::Point2d> prev;
  std::string first_look;
  for (int i = 0; i < 7; ++i) {
    const fixtures::SceneFrame f = scene.frame(i, true);
    cv::Mat person;
    f.person.convertTo(person, CV_32F, 1.0 / 255.0);
    const cv::Rect2d ch = scene.chest();
    const cv::Point2d m(ch.x + ch.width / 2, ch.y + ch.height / 2);
    Quad q;
    const cv::Point2d corners[4] = {{-80, -50}, {80, -50}, {80, 50}, {-80, 50}};
    for (int k = 0; k < 4; ++k) q[size_t(k)] = scene.map(i, m + corners[k]) * 2.0;
    const live::FrameSampler sampler(person, fixtures::PersonScene::kFullW,
                                     fixtures::PersonScene::kFullH);
    if (i == 0) {
      prepared.prepare(f.full, sampler(), q);
      readied.prepare(f.full, sampler(), q);
      EXPECT_TRUE(prepared.ready());
      EXPECT_FALSE(readied.ready()) << "prepared but not yet measured";
    }
    EXPECT_EQ(prepared.logo().empty(), false);
    // Measured outside just before the calls the statistics fall on.
    const cv::Point2d centre = (q[0] + q[1] + q[2] + q[3]) / 4.0;
    const cv::Point2d motion = prev ? centre - *prev : cv::Point2d(0, 0);
    prev = centre;
    if (i % every == 0) {
      outside.measure({f.full, q, MaskReader(sampler), motion});
      readied.measure({f.full, q, MaskReader(sampler), motion});
    }
    EXPECT_TRUE(readied.ready());
    // Measured but its colours not yet settled: its first call settles them.
    EXPECT_EQ(outside.ready(), i > 0);

    const cv::Mat a = plain(f.full, q, MaskReader(sampler)).clone();
    const std::string look = pyjson::dumps(plain.look()->to_json());
    for (const auto& r : split) {
      const cv::Mat b = (*r)(f.full, q, MaskReader(sampler)).clone();
      EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << "call " << i;
      EXPECT_EQ(look, pyjson::dumps(r->look()->to_json()));
    }
    for (PrintRenderer* r : {&prepared, &outside, &readied}) {
      const cv::Mat c = (*r)(f.full, q, MaskReader(sampler)).clone();
      EXPECT_EQ(cv::norm(a, c, cv::NORM_INF), 0.0) << "call " << i;
      EXPECT_EQ(look, pyjson::dumps(r->look()->to_json())) << "call " << i;
    }
    // A due call leaves its input, once, with the motion it saw.
    const auto left = outside.take_statistics_input();
    ASSERT_EQ(left.has_value(), i % every == 0) << "call " << i;
    if (left) {
      EXPECT_EQ(left->frame.data, f.full.data);
      EXPECT_EQ(left->motion, motion);
      EXPECT_EQ(left->q, q);
    }
    EXPECT_FALSE(outside.take_statistics_input().has_value());
    // Never measured from outside: the first call measures itself, later
    // calls keep that measurement.
    self_measured(f.full, q, MaskReader(sampler));
    if (i == 0) {
      first_look = look;
      EXPECT_EQ(look, pyjson::dumps(self_measured.look()->to_json()));
    }
  }
  EXPECT_NE(pyjson::dumps(plain.look()->to_json()), first_look);
  EXPECT_EQ(pyjson::dumps(self_measured.look()->to_json()), first_look);
  EXPECT_EQ(self_measured.shutter_samples().size(), 0u);
  EXPECT_EQ(pyjson::dumps(plain.recolour_info()), pyjson::dumps(prepared.recolour_info()));
  EXPECT_EQ(pyjson::dumps(plain.recolour_info()), pyjson::dumps(outside.recolour_info()));
  EXPECT_EQ(pyjson::dumps(plain.recolour_info()), pyjson::dumps(readied.recolour_info()));
  EXPECT_TRUE(plain.ready());
  // The meter found the person's outline: the statistics were really measured.
  EXPECT_TRUE(plain.look()->fab_L.has_value());
  EXPECT_FALSE(plain.shutter_samples().empty());
  EXPECT_EQ(outside.shutter_samples(), plain.shutter_samples());
}

TEST(ShareRows, EveryRowOnceInOrderedPartsAndFailuresReachTheCaller) {
  for (const int n : {0, 1, 2, 7, 1080})
    for (const int threads : {1, 2, 3, 5, 8}) {
      std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
      std::vector<std::pair<int, int>> parts(size_t(threads), {-1, -1});
      detail::share_rows(n, threads, [&](int a, int b, int which) {
        parts[size_t(which)] = {a, b};
        for (int y = a; y < b; ++y) seen[size_t(y)]++;
      });
      for (int y = 0; y < n; ++y) EXPECT_EQ(seen[size_t(y)], 1) << n << " rows, " << threads;
      // Part i follows part i - 1 (sums made per part keep the rows' order).
      int next = 0;
      for (const auto& [a, b] : parts) {
        if (a < 0) continue;
        EXPECT_EQ(a, next) << n << " rows, " << threads;
        next = b;
      }
      EXPECT_EQ(next, n);
    }
  for (const int failing : {0, 2})
    EXPECT_THROW(detail::share_rows(30, 3,
                                    [&](int, int, int which) {
                                      if (which == failing) throw Error("ValueError", "row");
                                    }),
                 Error);
}

TEST(PrintRenderer, HeldResultsAreNeverWritten) {
  PrintRenderer r(write_logo(coloured_logo()), false);
  const cv::Mat frame = shirt_frame(320, 240);
  const MaskReader mask{cv::Mat(cv::Mat::ones(240, 320, CV_32F))};
  const cv::Mat first = r(frame, rect_quad(40, 60, 60, 40), mask);
  const cv::Mat kept = first.clone();
  for (int i = 0; i < 3; ++i) {
    const cv::Mat frame_before = frame.clone();
    const cv::Mat next = r(frame, rect_quad(180, 120 + 10.0 * i, 60, 40), mask);
    EXPECT_NE(next.data, first.data);
    EXPECT_EQ(cv::norm(first, kept, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(frame, frame_before, cv::NORM_INF), 0.0);
    // Dropped results may be reused; a new result is whole either way.
    EXPECT_EQ(cv::norm(next(cv::Rect(0, 0, 60, 240)), frame(cv::Rect(0, 0, 60, 240)), cv::NORM_INF),
              0.0);
  }
}

TEST(PrintRenderer, TinyWindowReturnsTheFrameItself) {
  PrintRenderer r(write_logo(coloured_logo()), false);
  const cv::Mat frame = shirt_frame(320, 240);
  const MaskReader mask{cv::Mat(cv::Mat::ones(240, 320, CV_32F))};
  const cv::Mat three = r(frame, rect_quad(-80, 100, 43, 20), mask);
  EXPECT_EQ(three.data, frame.data);
  ASSERT_NE(r.look(), nullptr);  // published before the window test
  const cv::Mat four = r(frame, rect_quad(-80, 100, 44, 20), mask);
  EXPECT_NE(four.data, frame.data);
  EXPECT_EQ(four.size(), frame.size());
}

// The ink of an opaque logo on plain fabric, with the look pinned by an archive.
struct InkCase {
  double Lfab, level;
  int grey;  // the frame's grey level
};
cv::Mat render_with_archive(const InkCase& c, double vis, const cv::Mat& logo) {
  const int gs = shirtink::GS();
  const double Lfab = c.Lfab, level = c.level, defocus = 0.5, shutter = 0.5;
  const std::vector<double> ones{1, 1, 1}, fab(3, c.grey / 255.0);
  const std::vector<float> zeros(size_t(gs * gs * 2), 0.0f);
  const double no_bend = 0;
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_ink");
  npz::save_npz((dir / "look.npz").string(),
                {{"Lfab", npz::Array::f8({1}, {&Lfab, 1})},
                 {"cast", npz::Array::f8({1, 3}, ones)},
                 {"fab_rgb", npz::Array::f8({1, 3}, fab)},
                 {"defocus", npz::Array::f8({1}, {&defocus, 1})},
                 {"level", npz::Array::f8({1}, {&level, 1})},
                 {"B", npz::Array::f8({}, {&no_bend, 1})},
                 {"Sh", npz::Array::f4({1, size_t(gs * gs), 2}, zeros)},
                 {"shutter", npz::Array::f8({}, {&shutter, 1})}},
                false);
  cv::imwrite((dir / "logo.png").string(), logo);
  ::setenv("LIVE_PRECOMP", (dir / "look.npz").c_str(), 1);
  PrintRenderer r((dir / "logo.png").string(), false);
  ::unsetenv("LIVE_PRECOMP");
  const Quad q = rect_quad(100, 80, 120, 80);
  r.set_quads({{0, q}});
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(c.grey));
  return r(frame, q, MaskReader(cv::Mat(cv::Mat::ones(240, 320, CV_32F))), 0, vis);
}

TEST(PrintRenderer, WhiteInkOnLightAndDarkFabric) {
  const cv::Mat white(40, 60, CV_8UC4, cv::Scalar::all(255));
  struct Expect {
    InkCase c;
    double opacity;
  };
  for (const Expect& e : {Expect{{0.7, 1.0, 180}, 1.0}, Expect{{0.2, 1.0, 60}, 0.9}}) {
    const cv::Mat out = render_with_archive(e.c, 1.0, white);
    const double lin = std::pow(e.c.grey / 255.0, 2.2);
    const int want = int(std::pow(lin * (1 - e.opacity) + 0.8 * e.opacity, 1 / 2.2) * 255.0 + 0.5);
    const cv::Vec3b centre = out.at<cv::Vec3b>(120, 160);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(centre[ch], want) << "fabric " << e.c.Lfab;
    if (e.c.Lfab == 0.7) {
      EXPECT_EQ(want, 230);
    }
  }
}

TEST(PrintRenderer, VisibilityIsClippedAndNaNCountsAsNone) {
  const cv::Mat logo = coloured_logo();
  const InkCase c{0.5, 0.9, 150};
  const cv::Mat none = render_with_archive(c, 0.0, logo);
  EXPECT_EQ(cv::norm(render_with_archive(c, kNaN, logo), none, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(render_with_archive(c, -3.0, logo), none, cv::NORM_INF), 0.0);
  const cv::Mat full = render_with_archive(c, 1.0, logo);
  EXPECT_EQ(cv::norm(render_with_archive(c, 7.0, logo), full, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(full, none, cv::NORM_INF), 30.0);
}

TEST(PrintRenderer, RefusedQuadsChangeNothing) {
  PrintRenderer r(write_logo(coloured_logo()), false);
  const cv::Mat frame = shirt_frame(320, 240);
  const MaskReader mask{cv::Mat(cv::Mat::ones(240, 320, CV_32F))};
  r(frame, rect_quad(100, 90, 60, 40), mask);
  Quad bad = rect_quad(100, 90, 60, 40);
  bad[2].x = kNaN;
  try {
    r(frame, bad, mask);
    FAIL() << "a NaN corner was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
  }
  EXPECT_EQ(r.k_frame(), 1);
  EXPECT_EQ(*r.prev_centre(), cv::Point2d(130, 110));
  // The next good call goes on from the last good centre.
  r(frame, rect_quad(104, 90, 60, 40), mask);
  EXPECT_EQ(r.k_frame(), 2);

  const Quad line = {cv::Point2d(100, 100), cv::Point2d(150, 100), cv::Point2d(200, 100),
                     cv::Point2d(120, 100)};
  try {
    r(frame, line, mask);
    FAIL() << "a degenerate quad was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "LinAlgError");
    EXPECT_EQ(describe(e), "LinAlgError('" + std::string(e.what()) + "')");
  }
}

TEST(PrintRenderer, NaNMaskValuesCountAsNoPerson) {
  const cv::Mat frame = shirt_frame(320, 240);
  cv::Mat with_nan = cv::Mat::ones(240, 320, CV_32F), with_zero = with_nan.clone();
  with_nan(cv::Rect(120, 90, 40, 30)).setTo(kNaN);
  with_zero(cv::Rect(120, 90, 40, 30)).setTo(0);
  PrintRenderer a(write_logo(coloured_logo()), false), b(write_logo(coloured_logo()), false);
  for (int i = 0; i < 2; ++i) {
    const Quad q = rect_quad(100 + 3.0 * i, 80, 90, 60);
    const cv::Mat oa = a(frame, q, MaskReader(with_nan)), ob = b(frame, q, MaskReader(with_zero));
    EXPECT_EQ(cv::norm(oa, ob, cv::NORM_INF), 0.0);
  }
}

TEST(NodeField, NonFiniteValuesAreNotFed) {
  SmoothFilter f(1.5);
  const cv::Mat nan_field(4, 2, CV_32F, cv::Scalar(kNaN));
  EXPECT_EQ(cv::countNonZero(detail::smoothed(f, nan_field)), 0);  // nothing before: no field
  EXPECT_TRUE(f.y().empty());
  const cv::Mat good(4, 2, CV_32F, cv::Scalar(0.5));
  detail::smoothed(f, good);
  const cv::Mat kept = detail::smoothed(f, nan_field);
  EXPECT_EQ(cv::norm(kept, good, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(f.y(), good, cv::NORM_INF), 0.0);
}

TEST(PrintRenderer, ConstructionAndAspect) {
  // A three-channel file gets an opaque alpha.
  PrintRenderer three(write_logo(cv::Mat(100, 400, CV_8UC3, cv::Scalar(10, 20, 30))));
  EXPECT_EQ(three.logo_src().type(), CV_8UC4);
  EXPECT_EQ(three.logo_src().at<cv::Vec4b>(0, 0)[3], 255);
  EXPECT_DOUBLE_EQ(three.aspect(), 0.25);

  cv::Mat dot(50, 50, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  dot.at<cv::Vec4b>(20, 30) = cv::Vec4b(0, 0, 0, 255);
  EXPECT_DOUBLE_EQ(PrintRenderer(write_logo(dot)).aspect(), 1.0);

  // A plate turns the recolour off; the aspect is the plate's.
  PrintRenderer plated(write_logo(cv::Mat(50, 100, CV_8UC4, cv::Scalar(40, 180, 230, 255))), true,
                       "white");
  EXPECT_TRUE(plated.plate());
  EXPECT_FALSE(plated.recolour());
  EXPECT_DOUBLE_EQ(plated.aspect(), 82.0 / 132.0);
  EXPECT_FALSE(PrintRenderer(write_logo(coloured_logo()), true, "").plate());

  auto kind_of = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const Error& e) {
      return e.kind();
    }
    return "none";
  };
  EXPECT_EQ(kind_of([] { PrintRenderer(write_logo(coloured_logo()), true, "grey"); }),
            "ValueError");
  EXPECT_EQ(kind_of([] { PrintRenderer("/nonexistent/logo.png"); }), "ValueError");
  // A 16-bit logo is read at 8 bits; a grey one has no colour to print.
  EXPECT_EQ(
      kind_of([] { PrintRenderer(write_logo(cv::Mat(20, 20, CV_16UC3, cv::Scalar::all(9)))); }),
      "none");
  EXPECT_EQ(kind_of([] { PrintRenderer(write_logo(cv::Mat(20, 20, CV_8UC1, cv::Scalar(9)))); }),
            "ValueError");
}

// Logos no frame could use are refused whole when the renderer is built, so
// no renderer exists to fail on every frame; a huge one by its header.
TEST(PrintRenderer, UnusableLogosAreRefusedAtConstruction) {
  const cv::Mat faint(30, 30, CV_8UC4, cv::Scalar(0, 0, 255, 10));  // alpha 10 is not opaque
  const lv::testing::TempDir dir("feedstamp_huge");
  const std::string huge = (dir / "huge.png").string();
  lv::testing::write_zero_png(huge, 30000, 30000);
  const std::pair<std::string, const char*> cases[] = {
      {write_logo(faint, "faint.png"), "the logo has no opaque pixel"},
      {huge, "is 30000 x 30000 pixels, more than 8192 on a side"},
  };
  for (const auto& [path, message] : cases) {
    try {
      PrintRenderer r(path);
      ADD_FAILURE() << path << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // With a plate the faint logo is refused as well.
  EXPECT_THROW(PrintRenderer(cases[0].first, true, "white"), Error);
}

TEST(LookArchive, ShapesAreCheckedAndFramesIndexed) {
  const fs::path dir = lv::testing::fresh_test_dir("feedstamp_archive");
  const int gf = shirtink::GF(), gs = shirtink::GS();
  const std::vector<double> two{0.5, 0.6}, six(6, 1.0);
  const double shutter = 0.5;
  auto archive = [&](std::vector<size_t> b_shape) {
    size_t nb = 1;
    for (size_t d : b_shape) nb *= d;
    const std::vector<double> b(nb, 0.0), sh(size_t(2 * gs * gs * 2), 0.0);
    return npz::Archive{{"Lfab", npz::Array::f8({2}, two)},
                        {"cast", npz::Array::f8({2, 3}, six)},
                        {"fab_rgb", npz::Array::f8({2, 3}, six)},
                        {"defocus", npz::Array::f8({2}, two)},
                        {"level", npz::Array::f8({2}, two)},
                        {"B", npz::Array::f8(b_shape, b)},
                        {"Sh", npz::Array::f8({2, size_t(gs * gs), 2}, sh)},
                        {"shutter", npz::Array::f8({}, {&shutter, 1})}};
  };
  const std::string good = (dir / "good.npz").string(), bad = (dir / "bad.npz").string();
  npz::save_npz(good, archive({2, size_t(gf * gf), 2}), false);
  npz::save_npz(bad, archive({2, size_t(gf * gf + 1), 2}), false);
  EXPECT_EQ(detail::load_archive(good)->B.size(), 2u);
  EXPECT_THROW(detail::load_archive(bad), Error);
  EXPECT_THROW(detail::load_archive((dir / "missing.npz").string()), Error);

  ::setenv("LIVE_PRECOMP", good.c_str(), 1);
  PrintRenderer r(write_logo(coloured_logo()), false);
  ::unsetenv("LIVE_PRECOMP");
  const cv::Mat frame = shirt_frame(320, 240);
  const MaskReader mask{cv::Mat(cv::Mat::ones(240, 320, CV_32F))};
  const Quad q = rect_quad(100, 90, 60, 40);
  auto kind_of = [&](std::optional<int> f) -> std::string {
    try {
      r(frame, q, mask, f);
    } catch (const Error& e) {
      return e.kind();
    }
    return "none";
  };
  EXPECT_EQ(kind_of(0), "KeyError");  // no quads set
  r.set_quads({{0, q}, {1, q}});
  EXPECT_EQ(kind_of(std::nullopt), "ValueError");
  EXPECT_EQ(kind_of(2), "IndexError");
  EXPECT_EQ(kind_of(-1), "IndexError");
  EXPECT_EQ(kind_of(1), "none");
}

}  // namespace
}  // namespace lv::feedstamp
