// The pass on an upload twice the analysis size, decoded by ffmpeg, with the
// fold mesh and the fold bend switched on, frame by frame against the
// NumPy/OpenCV reference pass over the same print-look cache.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/testing/clip_run.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace si = lv::shirtink;
namespace fs = std::filesystem;
using namespace lv::shirtink::testing;

namespace {

TEST(ClipFullSize, RendersTheUploadAtItsOwnSizeFromTheSharedCache) {
  auto env = print_env({{"PRINT_FOLDS", "1"}});
  lv::testing::TempDir dir("fullsize");
  lv::fixtures::ClothClipOptions co;
  co.n = 6;
  co.size = {960, 540};
  co.seed_local = 2;  // the tracks' reference frame inside the clip, not its first
  co.speed = 5.0;     // a smear that grows with the scale
  const auto clip = lv::fixtures::make_cloth_clip(dir / "run", co);
  // A gap in the garment mask a quarter across the print: the mask's carry
  // to full size shows at its edges.
  for (int i = 0; i < 6; ++i) {
    const std::string path = clip.masks + "/" + lv::names::frame(i, "png");
    cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
    const auto& q = clip.quads[size_t(i)];
    const int x = int(q[0].x + 0.25 * (q[1].x - q[0].x));
    m.colRange(x, x + 4).setTo(0);
    ASSERT_TRUE(cv::imwrite(path, m));
  }
  // The upload: the same frames at twice the size, losslessly (ffv1 in BGR),
  // so the reference reads exactly what the pass decodes.
  const fs::path full_frames = dir / "full";
  fs::create_directories(full_frames);
  for (int i = 0; i < 6; ++i) {
    cv::Mat big;
    cv::resize(cv::imread(clip.frames + "/" + lv::names::frame(i)), big, cv::Size(1920, 1080), 0, 0,
               cv::INTER_NEAREST);
    ASSERT_TRUE(cv::imwrite((full_frames / lv::names::frame(i, "png")).string(), big));
  }
  const std::string upload = (dir / "upload.mkv").string();
  const auto enc = lv::process::run({"ffmpeg", "-v", "error", "-y", "-framerate", "25", "-i",
                                     (full_frames / "%05d.png").string(), "-c:v", "ffv1",
                                     "-pix_fmt", "bgr0", lv::process::ffmpeg_path(upload)});
  ASSERT_EQ(enc.status, 0) << enc.err;

  si::ClipOptions o = options_for(clip, (dir / "out").string());
  fs::create_directories(o.out);
  o.deform = "tracks";
  o.precomp = (dir / "precomp.npz").string();
  o.precompute_only = true;
  const cv::Mat logo = lv::fixtures::cloth_logo(200);
  auto pre = std::make_shared<Recording>();
  capture_stdout([&] {
    si::render(o, 6, clip.quads, clip.visibility, logo, recording_factory(pre), toolkit_meter());
  });
  EXPECT_EQ(pre->made, 0);
  // Defocus measures of 0.5 .. 1.0 px: doubled at full size, above the 0.6 px floor.
  {
    const std::vector<double> defocus = {0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
    lv::npz::Archive a = lv::npz::load_npz(*o.precomp);
    for (auto& [k, v] : a)
      if (k == "defocus") v = lv::npz::Array::f8({6}, defocus);
    lv::npz::save_npz(*o.precomp, a, false);
  }
  const si::PrintLookCache cache = si::load_cache(*o.precomp, 6);
  ASSERT_GT(cv::norm(cache.D.reshape(1, 1), cv::NORM_INF), 0.1);
  ASSERT_TRUE(cache.field.B);
  // The tracks' points are measured from frame 2: the mesh hardly moves there.
  for (int f = 0; f < 6; ++f) {
    const double moved = cv::norm(cache.D.reshape(1, 6).row(f), cv::NORM_INF);
    if (f == 2)
      EXPECT_LT(moved, 0.2);
    else
      EXPECT_GT(moved, 0.25) << f;
  }

  // The whole clip at full size: encoder at 1920 x 1080 with a preview.
  o.full_source = upload;
  o.full_first = 0;
  auto rec = std::make_shared<Recording>();
  const auto lines = lines_of(capture_stdout([&] {
    si::render(o, 6, clip.quads, clip.visibility, logo, recording_factory(rec), toolkit_meter());
  }));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "print-look: whole-clip statistics from precomp.npz");
  EXPECT_EQ(lines[1], "full-size render: 1920x1080 from the analysis at 960x540 (x2.000)");
  EXPECT_EQ(lines[2].rfind("print-look: fold bend p95 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines.back(), "done 6");
  EXPECT_EQ(rec->w, 1920);
  EXPECT_EQ(rec->h, 1080);
  ASSERT_TRUE(rec->preview);
  EXPECT_EQ(rec->preview->size, cv::Size(960, 540));
  EXPECT_EQ(rec->preview->path, (fs::path(o.out) / lv::names::PREVIEW_FILE).string());
  ASSERT_EQ(rec->frames.size(), 6u);
  // Printed at full size: the print's middle differs from the upload's frame.
  const cv::Mat src = cv::imread(clip.frames + "/" + lv::names::frame(2));
  const cv::Point2d mid = (clip.quads[2][0] + clip.quads[2][2]) * 0.5;
  const cv::Rect probe(int(mid.x * 2) - 20, int(mid.y * 2) - 20, 40, 40);
  cv::Mat up;
  cv::resize(src, up, cv::Size(1920, 1080), 0, 0, cv::INTER_NEAREST);
  EXPECT_GT(cv::norm(rec->frames[2](probe), up(probe), cv::NORM_L1) / probe.area(), 10.0);

  // Every full-size frame against the reference pass (NumPy/OpenCV) over the same cache.
  const fs::path ref = dir / "ref";
  fs::create_directories(ref);
  {
    std::vector<double> q, vis;
    for (int f = 0; f < 6; ++f) {
      for (const auto& p : clip.quads[size_t(f)]) q.insert(q.end(), {p.x, p.y});
      vis.push_back(clip.visibility[size_t(f)]);
    }
    lv::npz::save_npy((ref / "quads.npy").string(), lv::npz::Array::f8({6, 4, 2}, q));
    lv::npz::save_npy((ref / "vis.npy").string(), lv::npz::Array::f8({6}, vis));
    cv::Mat l = logo.clone();
    lv::npz::save_npy((ref / "logo.npy").string(),
                      lv::npz::Array::f4({size_t(l.rows), size_t(l.cols), 4},
                                         std::span<const float>(l.ptr<float>(), l.total() * 4)));
    lv::pyjson::Value p = lv::pyjson::Value::object();
    p.set("n", 6);
    p.set("scale", 2.0);
    p.set("frame_w", 960);
    p.set("frame_h", 540);
    p.set("masks", clip.masks);
    p.set("full_frames", full_frames.string());
    p.set("cache", *o.precomp);
    p.set("ink_max", o.print_ink_max);
    p.set("texture", o.print_texture);
    p.set("chroma", o.print_chroma);
    lv::fileio::write_atomic((ref / "params.json").string(), lv::pyjson::dumps(p));
    const auto py = lv::process::run(
        {LV_PYTHON, std::string(LV_TEST_DIR) + "/clip_oracle.py",
         std::string(LV_SOURCE_DIR) + "/engine/lumivarn_engine/config/defaults.json", "full",
         ref.string()});
    ASSERT_EQ(py.status, 0) << py.err;
  }
  for (int f = 0; f < 6; ++f) {
    const cv::Mat want = cv::imread((ref / lv::names::frame(f, "png")).string());
    ASSERT_EQ(want.size(), rec->frames[size_t(f)].size()) << f;
    cv::Mat d;
    cv::absdiff(rec->frames[size_t(f)], want, d);
    double worst = 0;
    cv::minMaxLoc(d.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 1) << "frame " << f;
    EXPECT_LE(cv::countNonZero(d.reshape(1)), 64) << "frame " << f;
  }

  // Side files: the mesh in full-size pixels, the quads in analysis pixels.
  const lv::npz::Array mesh = lv::npz::load_npy((fs::path(o.out) / lv::names::MESH_FILE).string());
  const auto mv = mesh.view<float>();
  const double* dv = cache.D.ptr<double>();
  ASSERT_EQ(mv.size(), cache.D.total());
  for (size_t i = 0; i < mv.size(); ++i) ASSERT_EQ(mv[i], static_cast<float>(dv[i] * 2.0)) << i;
  const lv::pyjson::Value q =
      lv::pyjson::load_file((fs::path(o.out) / lv::names::QUADS_FILE).string());
  EXPECT_EQ(q.at("3").at(size_t{1}).at(size_t{0}).as_double(), clip.quads[3][1].x);
  const lv::pyjson::Value stats =
      lv::pyjson::load_file((fs::path(o.out) / lv::names::PRINT_STATS_FILE).string());
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.as_object()) keys.push_back(k);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"displace_p95_px", "displace_jerk_p95_pct",
                                      "points_jerk_p95_pct_quad", "points_jerk_p95_pct_print"}));
  EXPECT_EQ(stats.at("deform_source").as_string().rfind("tracks", 0), 0u);

  // A worker's range: no preview, only its frames, decoded from the right place.
  o.frame_range = {{2, 5}};
  auto part = std::make_shared<Recording>();
  capture_stdout([&] {
    si::render(o, 6, clip.quads, clip.visibility, logo, recording_factory(part), toolkit_meter());
  });
  EXPECT_FALSE(part->preview);
  ASSERT_EQ(part->frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(cv::norm(part->frames[i], rec->frames[i + 2], cv::NORM_INF), 0.0) << i;
  EXPECT_EQ(lv::fileio::read_file((fs::path(o.out) / lv::names::VISIBILITY_LOG_FILE).string()),
            "[1.0, 1.0, 1.0]");
}

}  // namespace
