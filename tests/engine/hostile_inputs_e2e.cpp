// Hostile pictures and clips against the engine and the offline commands: a
// 30000 x 30000 PNG of a few MB, a fully transparent logo, a FIFO in place of
// a chosen logo, a 16 x 8192 clip, clips and frame pictures beyond the frame
// limit or growing beyond it mid-way. Every one is refused at once, with one
// line or a reply, and within a data limit of 300 MB. A clip that changes
// size mid-way plays on, and one cut while it plays is reported once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/testing/clip_scene.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/testing/scene.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/engine/engine_harness.hpp"
#include "tests/testing/hostile_clips.hpp"
#include "tests/testing/picture_bytes.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/zero_png.hpp"

namespace lv::engine_test {
namespace {

using pyjson::Value;

// RLIMIT_DATA of the programs under test (prlimit on the child): 300 MB, and
// 1 GB for the running engine, whose models and frame queues need more than
// 300 MB; a decoded 30000 x 30000 picture would take 3.6 GB.
constexpr const char* kDataLimit = "--data=314572800";
constexpr const char* kEngineDataLimit = "--data=1073741824";

std::vector<std::string> limited(const std::string& exe, std::vector<std::string> args,
                                 const char* limit = kDataLimit) {
  args.insert(args.begin(), {"prlimit", limit, exe});
  return args;
}

// The engine under its data limit, its output read by the test.
process::Child spawn_engine(const Workspace& w, std::vector<std::string> args) {
  process::Options o;
  o.argv = limited(LV_FEEDHOST_EXE, std::move(args), kEngineDataLimit);
  o.env = w.env;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  return process::spawn(o);
}

struct Fixtures {
  fs::path huge, transparent, logo, tall;
  // Within the side limit: a JPEG declaring 8192 x 8192 with a body of a few
  // hundred bytes, an 8192 x 8192 PNG with alpha (all transparent), a 16-bit
  // PNG with alpha, a progressive JPEG of 1000 scans.
  fs::path declared, alpha8192, deep, scan_bomb;
  explicit Fixtures(const fs::path& dir) {
    huge = dir / "huge.png";
    lv::testing::write_zero_png(huge.string(), 30000, 30000);
    declared = dir / "declared.jpg";
    std::ofstream(declared, std::ios::binary) << lv::testing::jpeg_claiming(8192, 8192);
    alpha8192 = dir / "alpha8192.png";
    lv::testing::write_zero_png(alpha8192.string(), 8192, 8192);
    deep = dir / "deep.png";
    cv::Mat d(300, 900, CV_16UC4, cv::Scalar(0, 0, 0, 0));
    d(cv::Rect(100, 50, 700, 200)).setTo(cv::Scalar(20000, 40000, 60000, 65535));
    cv::imwrite(deep.string(), d);
    scan_bomb = dir / "scan_bomb.jpg";
    std::ofstream(scan_bomb, std::ios::binary) << lv::testing::jpeg_with_scans(1000);
    transparent = dir / "transparent.png";
    cv::imwrite(transparent.string(), cv::Mat(40, 60, CV_8UC4, cv::Scalar(0, 0, 255, 10)));
    logo = fs::path(LV_FEEDHOST_EXE).parent_path() / "tarvin_logo.png";
    tall = dir / "tall.mp4";
    const process::RunResult r = process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                               "color=c=gray:s=16x8192:d=0.3:r=10", "-c:v",
                                               "libx264", "-pix_fmt", "yuv420p", tall.string()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

std::optional<Value> status(int port) {
  const auto body = get(port, "/status");
  if (!body) return std::nullopt;
  try {
    return pyjson::loads(*body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST(HostileInputs, EngineAnswersAtOnceAndKeepsItsLogo) {
  Workspace w(lv::testing::fresh_test_dir("hostile_engine"), 90);
  const Fixtures fx(w.dir);
  const fs::path chosen = w.dir / "chosen.png";
  fs::copy_file(fx.logo, chosen);
  const int port = free_port();
  process::Child engine =
      spawn_engine(w, {"--video", w.clip.string(), "--no-window", "--web", std::to_string(port)});
  ASSERT_TRUE(wait_for(
      [&] {
        const auto s = status(port);
        return s && s->contains("camera_fps");
      },
      30))
      << "no status renewal";
  const Value start_logo = status(port)->at("logo");

  struct Step {
    std::function<void()> before;  // changes a file first; may be empty
    std::string path;
    std::string reply;     // the reply begins so
    std::string detail;    // and holds this
    bool decoded = false;  // a picture decoded and reduced, not refused by its header
  };
  const auto to_fifo = [&] {
    fs::remove(chosen);
    ASSERT_EQ(::mkfifo(chosen.c_str(), 0600), 0);
  };
  const auto to_transparent = [&] {
    fs::remove(chosen);
    fs::copy_file(fx.transparent, chosen);
  };
  const std::vector<Step> steps = {
      {nullptr, "/logo?path=" + fx.transparent.string(), "logo not usable: ", "no opaque pixel"},
      {nullptr, "/size?v=0.8", "new placement", ""},
      {nullptr, "/logo?path=" + fx.huge.string(),
       "logo not usable: ", "30000 x 30000 pixels, more than 8192 on a side"},
      {nullptr, "/wall_logo?path=" + fx.huge.string(),
       "logo not usable: ", "30000 x 30000 pixels, more than 8192 on a side"},
      {nullptr, "/logo?path=" + fx.declared.string(), "new placement", "", true},
      {nullptr, "/logo?path=" + fx.alpha8192.string(), "logo not usable: ", "no opaque pixel",
       true},
      {nullptr, "/logo?path=" + fx.scan_bomb.string(),
       "logo not usable: ", fx.scan_bomb.string() + ": the JPEG has more than 64 scans"},
      {nullptr, "/wall_logo?path=" + fx.scan_bomb.string(),
       "logo not usable: ", "more than 64 scans"},
      {nullptr, "/logo?path=" + fx.deep.string(), "new placement", "", true},
      {nullptr, "/tint?v=black", "tinted", "", true},
      {nullptr, "/wall_logo?path=" + fx.deep.string(), "wall placed", "", true},
      {nullptr, "/logo?path=" + chosen.string(), "new placement", ""},
      {to_fifo, "/tint?v=white",
       "logo not usable: ", "cannot read " + chosen.string() + ": not a regular file"},
      {nullptr, "/tint", "logo not usable: ", "not a regular file"},
      {nullptr, "/plate?v=white", "logo not usable: ", "not a regular file"},
      {nullptr, "/height?v=0.1", "new placement", ""},
      {to_transparent, "/tint?v=black", "logo not usable: ", "no opaque pixel"},
      {nullptr, "/tint", "logo not usable: ", "no opaque pixel"},
      {nullptr, "/side?v=0.1", "new placement", ""},
  };
  for (const Step& s : steps) {
    if (s.before) s.before();
    const auto t0 = std::chrono::steady_clock::now();
    // A refusal comes at once; decoding a large picture takes its time (its
    // cost is measured by bench_engine_logo).
    const auto reply = get(port, s.path, s.decoded ? 120 : 5);
    ASSERT_TRUE(reply) << s.path << " got no reply";
    if (!s.decoded) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << s.path;
    }
    EXPECT_TRUE(reply->starts_with(s.reply)) << s.path << " -> " << *reply;
    EXPECT_NE(reply->find(s.detail), std::string::npos) << s.path << " -> " << *reply;
  }
  // The refused logos changed nothing: the chosen file's renderer prints on.
  EXPECT_NE(Value(chosen.string()), start_logo);
  EXPECT_TRUE(wait_for(
      [&] {
        const auto s = status(port);
        return s && s->at("logo") == Value(chosen.string()) && s->at("tint") == Value("original");
      },
      5))
      << get(port, "/status").value_or("");
  const Value health = pyjson::loads(get(port, "/health").value_or("{}"));
  EXPECT_GT(health.at("counts").at("rendered").as_int(), 0);

  engine.kill(SIGTERM);
  const std::string out = engine.read_all_out();
  const std::string err = engine.read_all_err();
  EXPECT_EQ(engine.wait(), 0) << err;
  EXPECT_EQ(out.find("render error"), std::string::npos) << out;
  EXPECT_EQ(err.find("render error"), std::string::npos) << err;
}

struct Refusal {
  std::string name;
  std::vector<std::string> argv;
  std::string message;
};

void expect_refusals(const std::vector<Refusal>& cases,
                     const std::map<std::string, std::string>& env) {
  for (const Refusal& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const process::RunResult r = process::run(c.argv, "", env);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << c.name;
  }
}

TEST(HostileInputs, CommandsRefuseHugeLogosAndTallClipsWithinADataLimit) {
  Workspace w(lv::testing::fresh_test_dir("hostile_commands"), 6);
  const Fixtures fx(w.dir);
  const std::string huge = fx.huge.string(), tall = fx.tall.string(), logo = fx.logo.string();
  const std::string out = (w.dir / "out").string();
  const std::string too_big = "30000 x 30000 pixels, more than 8192 on a side";
  const std::string too_tall =
      "frame of 16 x 8192 pixels refused: its long side is more than 8 times its short side";

  const auto cloth = clipforge::testing::make_cloth_run(w.dir / "cloth", 4, {96, 72});
  std::vector<std::string> clip_args = cloth.args;
  std::replace(clip_args.begin(), clip_args.end(), cloth.logo, huge);
  const badgeset::testing::Scene scene =
      badgeset::testing::make_scene(w.dir / "rigid", badgeset::testing::SceneSpec{});

  expect_refusals(
      {
          {"feedhost --video", limited(LV_FEEDHOST_EXE, {"--video", tall, "--no-window"}),
           too_tall},
          {"live clip", limited(LV_LIVE_EXE, {tall, logo, out + "/live"}), too_tall},
          {"feedscreen clip", limited(LV_FEEDSCREEN_EXE, {tall, logo, out + "/screen"}), too_tall},
          {"live logo", limited(LV_LIVE_EXE, {w.clip.string(), huge, out + "/live2"}), too_big},
          {"feedscreen logo", limited(LV_FEEDSCREEN_EXE, {w.clip.string(), huge, out + "/s2"}),
           too_big},
          {"clipforge --logo", limited(LV_CLIPFORGE_EXE, clip_args), too_big},
          {"badgeset --logo",
           limited(LV_BADGESET_EXE,
                   {"--recon", scene.recon.string(), "--case", scene.kase.string(), "--frames",
                    scene.frames.string(), "--masks", scene.masks.string(), "--logo", huge, "--out",
                    (w.dir / "rigid_out").string()}),
           too_big},
          {"feedscreen scan bomb",
           limited(LV_FEEDSCREEN_EXE, {w.clip.string(), fx.scan_bomb.string(), out + "/s3"}),
           fx.scan_bomb.string() + ": the JPEG has more than 64 scans"},
          {"live scan bomb",
           limited(LV_LIVE_EXE, {w.clip.string(), fx.scan_bomb.string(), out + "/live3"}),
           fx.scan_bomb.string() + ": the JPEG has more than 64 scans"},
      },
      w.env);

  // Pictures within the limits are read reduced, at 8 bits, within the
  // engine's data limit (their video encoders need more than 300 MB): the
  // sticker command takes the 16-bit logo the clip command takes, and a JPEG
  // declaring 8192 x 8192.
  std::vector<std::string> deep_args = cloth.args;
  std::replace(deep_args.begin(), deep_args.end(), cloth.logo, fx.deep.string());
  std::replace(deep_args.begin(), deep_args.end(), cloth.out, out + "/forge_deep");
  for (const auto& [name, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"feedscreen 16-bit",
            limited(LV_FEEDSCREEN_EXE, {w.clip.string(), fx.deep.string(), out + "/deep"},
                    kEngineDataLimit)},
           {"clipforge 16-bit", limited(LV_CLIPFORGE_EXE, deep_args, kEngineDataLimit)},
           {"feedscreen declared 8192",
            limited(LV_FEEDSCREEN_EXE, {w.clip.string(), fx.declared.string(), out + "/decl"},
                    kEngineDataLimit)},
       }) {
    const process::RunResult r = process::run(argv, "", w.env);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  }
}

TEST(HostileInputs, ClipsAndFramePicturesBeyondTheFrameLimitAreRefusedByEveryReader) {
  Workspace w(lv::testing::fresh_test_dir("hostile_frame_limit"), 6);
  const auto at = [&](const std::string& name) { return (w.dir / name).string(); };
  lv::testing::write_stated_size_ffv1(at("huge.mkv"), {16000, 16000});
  lv::testing::write_stated_size_ffv1(at("area.mkv"), {8000, 4200});
  // 30 frames: the header, probed from the stream's beginning, states 320 x 240.
  lv::testing::write_ts(at("small.ts"), {320, 240}, 30);
  lv::testing::write_ts(at("tall.ts"), {16, 8200}, 2);
  lv::testing::join_clips(at("grows.ts"), {at("small.ts"), at("tall.ts")}, false);
  const std::string huge = at("huge.mkv"), grows = at("grows.ts"), out = at("out");
  const std::string logo = (fs::path(LV_FEEDHOST_EXE).parent_path() / "tarvin_logo.png").string();
  const std::string side = "frame of 16000 x 16000 pixels refused: more than 8192 pixels a side";
  const std::string tall = "frame of 16 x 8200 pixels refused: more than 8192 pixels a side";
  const std::string area = "frame of 8000 x 4200 pixels refused: more pixels than 7680 x 4320";

  // clipforge: the first frame (which sets the clip's size), a later one, the upload.
  const auto cloth = [&](const std::string& name, int refused_frame) {
    auto run = clipforge::testing::make_cloth_run(w.dir / name, 4, {96, 72});
    lv::testing::write_stated_size_jpeg(run.clip.frames + "/" + names::frame(refused_frame),
                                        {16000, 16000});
    return run.args;
  };
  std::vector<std::string> upload =
      clipforge::testing::make_cloth_run(w.dir / "up", 4, {96, 72}).args;
  upload.insert(upload.end(), {"--full-source", huge});

  expect_refusals(
      {
          {"feedhost header", limited(LV_FEEDHOST_EXE, {"--video", huge, "--no-window"}), side},
          {"feedhost mid-way",
           limited(LV_FEEDHOST_EXE,
                   {"--video", grows, "--no-window", "--web", "0", "--headless", "60"},
                   kEngineDataLimit),
           tall},
          {"live header", limited(LV_LIVE_EXE, {huge, logo, out + "/l1"}), side},
          {"live area", limited(LV_LIVE_EXE, {at("area.mkv"), logo, out + "/l2"}), area},
          {"live mid-way", limited(LV_LIVE_EXE, {grows, logo, out + "/l3"}), tall},
          {"feedscreen header", limited(LV_FEEDSCREEN_EXE, {huge, logo, out + "/s1"}), side},
          {"feedscreen mid-way", limited(LV_FEEDSCREEN_EXE, {grows, logo, out + "/s2"}), tall},
          {"clipforge first frame", limited(LV_CLIPFORGE_EXE, cloth("first", 0)), side},
          {"clipforge later frame", limited(LV_CLIPFORGE_EXE, cloth("later", 2)), side},
          {"clipforge --full-source", limited(LV_CLIPFORGE_EXE, upload), side},
      },
      w.env);
}

// The engine plays on through a clip whose picture size changes mid-way (the
// narrow frames were once read far past their buffers), within its data limit.
TEST(HostileInputs, EnginePlaysClipsThatChangeSizeMidWay) {
  Workspace w(lv::testing::fresh_test_dir("hostile_size_change"), 6);
  const auto at = [&](const std::string& name) { return (w.dir / name).string(); };
  lv::testing::write_ts(at("a.ts"), {320, 240}, 30);
  lv::testing::write_ts(at("narrow.ts"), {16, 4096}, 30);
  lv::testing::write_ts(at("wide.ts"), {640, 480}, 30);
  lv::testing::join_clips(at("narrow_after.ts"), {at("a.ts"), at("narrow.ts")}, true);
  lv::testing::join_clips(at("narrower_after.ts"), {at("wide.ts"), at("a.ts")}, true);
  for (const std::string clip : {"narrow_after.ts", "narrower_after.ts"}) {
    SCOPED_TRACE(clip);
    const process::RunResult r =
        process::run(limited(LV_FEEDHOST_EXE,
                             {"--no-window", "--web", "0", "--headless", "4", "--video", at(clip)},
                             kEngineDataLimit),
                     "", w.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("shown "), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ended"), std::string::npos) << r.err;
  }
}

// A clip cut to nothing while it plays: one line names it after 5 s without
// a frame, and the engine runs on to its end.
TEST(HostileInputs, AClipCutWhilePlayingIsReportedOnce) {
  Workspace w(lv::testing::fresh_test_dir("hostile_cut"), 60);
  const fs::path cut = w.dir / "cut.mp4";
  fs::copy_file(w.clip, cut);
  const int port = free_port();
  process::Child engine = spawn_engine(w, {"--video", cut.string(), "--no-window", "--web",
                                           std::to_string(port), "--headless", "25"});
  ASSERT_TRUE(wait_for(
      [&] {
        const auto h = get(port, "/health");
        return h && pyjson::loads(*h).at("counts").at("captured").as_int() > 0;
      },
      60))
      << "no frame captured";
  fs::resize_file(cut, 0);
  const std::string err = engine.read_all_err();
  engine.read_all_out();
  EXPECT_EQ(engine.wait(), 0) << err;
  const std::string line = "no frame from " + cut.string() + " for 5 s\n";
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace lv::engine_test
