// The `live` command end to end, as a program with its environment: clips
// made here from the synthetic person scene (in the stand-in models' colours,
// with the stand-in pose model's keypoint marks), the three render paths,
// frame limits, the side-by-side video, start quads, replays and failures;
// and a real clip (Megamind.avi) printed through a replayed track.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/proto/live/testkit.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/fixtures/person_scene.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/video_probe.hpp"

// The process environment, copied into each run of the program by Live::live().
extern char** environ;

namespace lv::live {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;

// The example clip for RealFootage; that test skips itself when the file is absent.
const char* kFootage = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";

// Frame-0 keypoints of the person scene (analysis pixels of 960 x 540).
const std::map<int, cv::Point2d> kKeypoints = {{0, {480, 190}}, {1, {500, 155}}, {2, {460, 155}},
                                               {3, {530, 165}}, {4, {430, 165}}, {5, {580, 260}},
                                               {6, {380, 260}}};

// 1920 x 1080 frames of the person scene (a slow drift).
std::vector<cv::Mat> person_frames(int frames) {
  // Seed 3 and a (14, 5) drift over 8 frames. write_person_clip builds the same scene, so its
  // scene.map lines the marks up with these frames.
  const fixtures::PersonScene scene({.seed = 3, .motion = fixtures::translation({14, 5}, 8)});
  std::vector<cv::Mat> out;
  for (int i = 0; i < frames; ++i) {
    cv::Mat f;  // drawn at analysis size: quicker, and smooth enough for the models
    // Each frame is drawn at analysis size and scaled up to 1920 × 1080.
    cv::resize(scene.frame(i).work, f, {1920, 1080}, 0, 0, cv::INTER_LINEAR);
    out.push_back(f);
  }
  return out;
}

// The frames at `size` with the keypoint marks painted on, as an uncompressed clip.
void write_person_clip(const fs::path& path, const std::vector<cv::Mat>& full, cv::Size size) {
  const fixtures::PersonScene scene({.seed = 3, .motion = fixtures::translation({14, 5}, 8)});
  process::Options opt;
  // Encodes with the rawvideo codec, so the clip keeps the painted marks without compression loss.
  opt.argv = {"ffmpeg",
              "-v",
              "error",
              "-y",
              "-f",
              "rawvideo",
              "-pix_fmt",
              "bgr24",
              "-s",
              std::to_string(size.width) + "x" + std::to_string(size.height),
              "-r",
              "25",
              "-i",
              "-",
              "-c:v",
              "rawvideo",
              process::ffmpeg_path(path.string())};
  opt.in = process::Stdio::Pipe;
  process::Child ff = process::spawn(opt);
  // Scale from the 960 × 540 analysis frame to the clip; for 640 × 480 that is 2/3 in x and 8/9 in
  // y.
  const double sx = size.width / 960.0, sy = size.height / 540.0;
  for (size_t i = 0; i < full.size(); ++i) {
    cv::Mat f = full[i].clone();
    // INTER_AREA is used only when shrinking; frames already at `size` go through untouched.
    if (f.size() != size) cv::resize(f, f, size, 0, 0, cv::INTER_AREA);
    for (const auto& [k, p] : kKeypoints) {
      // Moves the frame-0 keypoint into frame i, so the mark follows the drifting person.
      const cv::Point2d q = scene.map(int(i), p);
      // The diamond's size is 8 analysis pixels scaled by sx, and its colour is the one assigned
      // to keypoint k.
      testkit::diamond(f, cv::Point(int(q.x * sx), int(q.y * sy)), int(8 * sx),
                       testkit::mark_bgr(k));
    }
    ASSERT_TRUE(ff.write_in(
        std::string_view(reinterpret_cast<const char*>(f.data), f.total() * f.elemSize())));
  }
  // A non-zero status means the clip file is broken and every later test using it would mislead.
  ASSERT_EQ(ff.wait(), 0);
}

// The print quad on the scene's chest at frame 0, in pixels of a 1920 x 1080 frame.
const std::array<cv::Point2d, 4> kChest = {
    cv::Point2d(880, 690), {1040, 690}, {1040, 786}, {880, 786}};

// The 5 x 5 grid of an axis-aligned quad, scaled by s.
std::vector<float> grid_of(const std::array<cv::Point2d, 4>& q, double s) {
  // Row-major 5 × 5 points, each as x then y: 50 floats. Only q[0], q[1].x and q[3].y are read, so
  // the quad must be axis-aligned. For kChest with s = 0.5 the first point is (440, 345) and the
  // last is (520, 393).
  std::vector<float> g;
  for (int r = 0; r <= 4; ++r)
    for (int c = 0; c <= 4; ++c) {
      g.push_back(float((q[0].x + (q[1].x - q[0].x) * c / 4) * s));
      g.push_back(float((q[0].y + (q[3].y - q[0].y) * r / 4) * s));
    }
  return g;
}

std::string quads_json(const std::array<cv::Point2d, 4>& q) {
  // Gives {"0": [[x, y], ...]}: the quad keyed by frame 0, with coordinates in std::to_string's
  // six decimals.
  std::string s = "{\"0\": [";
  for (size_t i = 0; i < 4; ++i)
    s += (i ? ", [" : "[") + std::to_string(q[i].x) + ", " + std::to_string(q[i].y) + "]";
  return s + "]}";
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// A replay archive: `rows` meshes, each the chest grid in analysis pixels of
// scale s except the rows in `bad` (their value there), and `facing_rows` step
// rows whose visibility is `vis`.
void write_replay(const fs::path& p, int rows, int facing_rows, double vis, double s,
                  const std::map<int, float>& bad = {}) {
  // Each mesh row is the same grid. A row listed in `bad` gets its value at index 7, which is the
  // y of grid point 3.
  const std::vector<float> g = grid_of(kChest, s);
  std::vector<float> mesh;
  for (int r = 0; r < rows; ++r) {
    std::vector<float> row = g;
    if (bad.count(r)) row[7] = bad.at(r);
    mesh.insert(mesh.end(), row.begin(), row.end());
  }
  std::vector<double> facing;
  // Each facing row is {1.0, vis, 0.5, 0.5}. The Replays comments read vis as the visibility that
  // can fade the print out.
  for (int r = 0; r < facing_rows; ++r) facing.insert(facing.end(), {1.0, vis, 0.5, 0.5});
  npz::save_npz(p.string(),
                {{"mesh", npz::Array::f4({size_t(rows), 25, 2}, mesh)},
                 {"facing", npz::Array::f8({size_t(facing_rows), 4}, facing)}},
                true);
}

testing::VideoProbe probe(const fs::path& file) {
  return testing::probe_video(file.string());
}

cv::Mat read_frame(const fs::path& video, int index) {
  // Decodes frames 0..index in order. Returns an empty Mat when the video is shorter, and clones
  // so the result outlives the capture.
  cv::VideoCapture cap(process::ffmpeg_path(video.string()), cv::CAP_FFMPEG);
  cv::Mat f;
  for (int i = 0; i <= index; ++i)
    if (!cap.read(f)) return {};
  return f.clone();
}

// Mean absolute difference of two pictures inside a rectangle.
double mean_diff(const cv::Mat& a, const cv::Mat& b, const cv::Rect& r) {
  cv::Mat d;
  cv::absdiff(a(r), b(r), d);
  const cv::Scalar m = cv::mean(d);
  // Averages the three channel means, so the result is in 8-bit levels per channel.
  return (m[0] + m[1] + m[2]) / 3;
}

// What NumPy reads in a track archive, and Python's own texts of timing.json.
struct Outputs {
  Value track;   // {"keys", "dtypes", "shapes", "mesh" (rows, NaN as null), "scale"}
  Value timing;  // parsed
  std::string indented, compact;  // json.dumps(json.loads(text), indent=1) and compact + "\n"
  std::string text;               // timing.json as written
};

Outputs read_outputs(const fs::path& out) {
  // Prints three JSON lines. First, the archive as NumPy sees it (keys, dtypes, shapes, mesh with
  // NaN as null, scale, kinds). Second and third, the JSON-quoted text of timing.json re-dumped by
  // Python with indent=1 and compactly plus a newline, so the program's output can be compared
  // byte for byte.
  const std::string script = R"(
import json, sys
import numpy as np
z = np.load(sys.argv[1])
mesh = [[None if np.isnan(v) else float(v) for v in row.ravel()] for row in z['mesh']]
track = {'keys': list(z.keys()), 'dtypes': {k: z[k].dtype.str for k in z.keys()},
         'shapes': {k: list(z[k].shape) for k in z.keys()}, 'mesh': mesh,
         'scale': float(z['scale']), 'kinds': [str(k) for k in z['kind']]}
text = open(sys.argv[2]).read()
print(json.dumps(track))
print(json.dumps(json.dumps(json.loads(text), indent=1)))
print(json.dumps(json.dumps(json.loads(text)) + '\n'))
)";
  const std::string r = lv::testing::run_python(
      script, "", {(out / "track.npz").string(), (out / "timing.json").string()});
  std::istringstream in(r);
  std::string a, b, c;
  // The lines are read in the order the script prints them.
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, c);
  Outputs o;
  o.track = pyjson::loads(a);
  o.indented = pyjson::loads(b).as_string();
  o.compact = pyjson::loads(c).as_string();
  std::ifstream t(out / "timing.json");
  o.text.assign(std::istreambuf_iterator<char>(t), {});
  o.timing = pyjson::loads(o.text);
  return o;
}

// Suite-wide inputs live in dir_: two clips, a logo, the quad file and a models folder. Each test
// gets a fresh output root, which is kept when the test fails so it can be inspected.
class Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A heap-held static path, created once for the suite and deleted in TearDownTestSuite.
    dir_ = new fs::path(lv::testing::fresh_test_dir("live_runner_suite"));
    const fs::path& d = *dir_;
    fs::create_directories(d / "models");
    // Links the segmentation model into the models folder under the file name RealFootage also
    // writes into its own models folder.
    fs::create_symlink(fs::path(LV_STANDIN_DIR) / "standin_seg.onnx",
                       d / "models" / "selfie_multiclass_256x256.onnx");
    const std::vector<cv::Mat> frames = person_frames(6);
    write_person_clip(d / "big.avi", frames, {1920, 1080});
    // The big clip has 6 frames at 1920 × 1080; the small one has the first 5 frames at 640 × 480.
    write_person_clip(d / "small.avi", {frames.begin(), frames.begin() + 5}, {640, 480});
    // A four-channel logo on a transparent background, with an opaque red circle and a white
    // rectangle.
    cv::Mat logo(120, 200, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    cv::circle(logo, {60, 60}, 50, cv::Scalar(30, 60, 230, 255), -1, cv::LINE_AA);
    cv::rectangle(logo, cv::Rect(120, 15, 65, 90), cv::Scalar(250, 250, 250, 255), -1);
    cv::imwrite((d / "logo.png").string(), logo);
    write_text(d / "chest.json", quads_json(kChest));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override { out_root_ = lv::testing::fresh_test_dir("live_runner"); }
  void TearDown() override {
    std::error_code ec;
    // Outputs are removed only when the test passed.
    if (!HasFailure()) fs::remove_all(out_root_, ec);
  }

  static fs::path clip(const char* name) { return *dir_ / name; }
  static std::string logo() { return (*dir_ / "logo.png").string(); }

  process::RunResult live(std::vector<std::string> args,
                          const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env;
    // Copies the caller's environment but drops every LIVE_ variable, so host settings cannot
    // change a run. The variables set next, and then `extra`, override the rest.
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      // rfind with position 0 matches only at the start, so this tests for the "LIVE_" prefix.
      if (eq != std::string::npos && kv.rfind("LIVE_", 0) != 0)
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["LIVE_MODELS"] = (*dir_ / "models").string();
    env["LIVE_POSE_ONNX"] = (fs::path(LV_STANDIN_DIR) / "standin_pose.onnx").string();
    for (const auto& [k, v] : extra) env[k] = v;
    // The executable goes first, as argv[0] for process::run.
    args.insert(args.begin(), LV_LIVE_EXE);
    return process::run(args, "", env);
  }

  fs::path out(const std::string& name) const { return out_root_ / name; }

  static fs::path* dir_;
  fs::path out_root_;
};

fs::path* Live::dir_ = nullptr;

// The three render paths: engine and the compositor ("simple") from the chest
// quad on the big and the small clip, none from the top-left quad: the
// videos, the track archive and the timing report.
TEST_F(Live, RenderPaths) {
  const std::array<cv::Point2d, 4> corner = {
      cv::Point2d(100, 200), {300, 200}, {300, 400}, {100, 400}};
  std::array<cv::Point2d, 4> chest_small;
  // Converts the chest quad from 1920 × 1080 to 640 × 480: x / 3 and y · 4/9.
  for (size_t i = 0; i < 4; ++i) chest_small[i] = {kChest[i].x / 3, kChest[i].y * 4 / 9};
  write_text(out("corner.json"), quads_json(corner));
  write_text(out("small.json"), quads_json(chest_small));
  // max "0" lets all 5 frames of the small clip through. s is the analysis scale the track stores:
  // 960/1920 = 0.5 for the big clip and 960/640 = 1.5 for the small one.
  const struct {
    const char* render;
    const char* clip;
    fs::path quads;
    std::array<cv::Point2d, 4> quad;
    const char* max;
    int frames, w, h;
    double s;
    bool printed;
  } cases[] = {
      {"engine", "big.avi", clip("chest.json"), kChest, "4", 4, 1920, 1080, 0.5, true},
      {"simple", "small.avi", out("small.json"), chest_small, "0", 5, 640, 480, 1.5, true},
      {"none", "big.avi", out("corner.json"), corner, "2", 2, 1920, 1080, 0.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.render);
    const fs::path o = out(c.render);
    const auto r = live({clip(c.clip).string(), logo(), o.string(), "--sbs", "--init-quads",
                         c.quads.string(), "--max-frames", c.max},
                        {{"LIVE_RENDER", c.render}});
    ASSERT_EQ(r.status, 0) << r.err;

    const testing::VideoProbe p = probe(o / "result.mp4");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.pix_fmt, "yuv420p");
    EXPECT_EQ(p.colour, "bt709");
    EXPECT_EQ(p.w, c.w);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.frames, c.frames);
    const testing::VideoProbe sbs = probe(o / "sbs.mp4");
    EXPECT_EQ(sbs.w, c.w);
    // The side-by-side video keeps the full width and half the height.
    EXPECT_EQ(sbs.h, c.h / 2);
    EXPECT_EQ(sbs.frames, c.frames);

    const Outputs x = read_outputs(o);
    // timing.json must be exactly Python's indent=1 dump of itself. Stdout must be the compact
    // dump plus a newline.
    EXPECT_EQ(x.text, x.indented);
    EXPECT_EQ(r.out, x.compact);
    const Value& t = x.timing;
    EXPECT_EQ(t.at("frames"), Value(c.frames));
    EXPECT_EQ(t.at("size"), Value::array({c.w, c.h}));
    EXPECT_EQ(t.at("fps"), Value(25.0));
    EXPECT_EQ(t.at("render"), Value(c.render));
    EXPECT_EQ(t.at("place"), Value::object({{"from", "init quad"}}));
    EXPECT_EQ(t.at("contrast").is_object(), std::string(c.render) == "engine");
    EXPECT_EQ(t.at("providers").at("seg"), Value("CPUExecutionProvider"));
    // Timing has five stages only with more than 3 frames. FrameLimits shows that 3 frames leave
    // "ms" empty.
    EXPECT_EQ(t.at("ms").size(), c.frames > 3 ? 5u : 0u);
    for (const auto& [stage, v] : t.at("ms").as_object())
      EXPECT_GE(v.at("p95").as_double(), v.at("p50").as_double()) << stage;

    const Value& tr = x.track;
    // The archive's key order is fixed, since readers see keys in this order.
    EXPECT_EQ(tr.at("keys"), Value::array({"mesh", "scale", "an_w", "n", "shoulder", "kind",
                                           "step_scale", "mesh_w", "facing"}));
    EXPECT_EQ(tr.at("dtypes").at("mesh"), Value("<f4"));
    EXPECT_EQ(tr.at("dtypes").at("an_w"), Value("<i8"));
    EXPECT_EQ(tr.at("shapes").at("mesh"), Value::array({c.frames, 25, 2}));
    EXPECT_EQ(tr.at("shapes").at("scale"), Value::array({}));
    EXPECT_EQ(tr.at("scale"), Value(c.s));
    // F is the number of shoulder rows. The facing array has one row of 4 per shoulder row.
    const int64_t F = tr.at("shapes").at("shoulder").at(size_t{0}).as_int();
    EXPECT_GE(F, 1);
    EXPECT_EQ(tr.at("shapes").at("facing"), Value::array({F, 4}));
    bool fabric = false;
    for (const Value& k : tr.at("kinds").as_array()) fabric |= k.as_string() == "fabric";
    // NumPy sizes a unicode array to its longest entry: "<U6" fits "fabric", otherwise "<U4".
    EXPECT_EQ(tr.at("dtypes").at("kind"), Value(fabric ? "<U6" : "<U4"));
    // Frame 0 starts from the quad: its grid in analysis pixels.
    const std::vector<float> want = grid_of(c.quad, c.s);
    const Value& m0 = tr.at("mesh").at(size_t{0});
    // Frame 0's mesh is the start quad's grid in analysis pixels, to 1e-3.
    for (size_t k = 0; k < 50; ++k) EXPECT_NEAR(m0.at(k).as_double(), want[k], 1e-3) << k;

    // The print shows on the chest, or (none) the frames pass unprinted.
    const cv::Mat src = read_frame(clip(c.clip), 1), res = read_frame(o / "result.mp4", 1);
    ASSERT_FALSE(res.empty());
    const double sx = c.w / 1920.0, sy = c.h / 1080.0;
    // A rectangle inside kChest, inset by 10 px at the left and top, scaled to the clip. A print
    // shows as a mean difference above 15 levels, and its absence as one below 4.
    const cv::Rect chest(int(890 * sx), int(700 * sy), int(140 * sx), int(76 * sy));
    const double d = mean_diff(src, res, chest);
    if (c.printed)
      EXPECT_GT(d, 15.0);
    else
      EXPECT_LT(d, 4.0);
  }
}

TEST_F(Live, FrameLimits) {
  const struct {
    const char* max;
    int frames;
  } cases[] = {{"3", 3}, {"4", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    const fs::path o = out(std::string("max") + c.max);
    const auto r = live({clip("small.avi").string(), logo(), o.string(), "--max-frames", c.max},
                        {{"LIVE_RENDER", "none"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Outputs x = read_outputs(o);
    EXPECT_EQ(x.timing.at("frames"), Value(c.frames));
    EXPECT_EQ(x.track.at("shapes").at("mesh"), Value::array({c.frames, 25, 2}));
    EXPECT_EQ(probe(o / "result.mp4").frames, c.frames);
    // No --sbs option, so no side-by-side file is written.
    EXPECT_FALSE(fs::exists(o / "sbs.mp4"));
    const Value& ms = x.timing.at("ms");
    // With 3 frames "ms" is empty. With 4 frames all 5 stages are present, and each stage's p50
    // equals its p95.
    if (c.frames == 3) {
      EXPECT_EQ(ms, Value::object());
    } else {
      ASSERT_EQ(ms.size(), 5u);
      for (const auto& [stage, v] : ms.as_object()) EXPECT_EQ(v.at("p50"), v.at("p95")) << stage;
    }
  }
  // A negative limit processes nothing: an error, and no file.
  const fs::path o = out("none");
  const auto r = live({clip("small.avi").string(), logo(), o.string(), "--max-frames", "-1"},
                      {{"LIVE_RENDER", "none"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "live: no frame processed from " + clip("small.avi").string() + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_directory(o));
  EXPECT_TRUE(fs::is_empty(o));
}

TEST_F(Live, Replays) {
  // The run's own track, replayed on the compositor path, gives the same meshes.
  const fs::path first = out("first");
  // The chest quad as it lies in the 640 × 480 clip.
  write_text(out("small.json"),
             quads_json({cv::Point2d(293, 307), {347, 307}, {347, 349}, {293, 349}}));
  auto r = live({clip("small.avi").string(), logo(), first.string(), "--init-quads",
                 out("small.json").string()},
                {{"LIVE_RENDER", "simple"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value own = read_outputs(first).track.at("mesh");
  // Frame 0 must carry a mesh, or the comparison after the replay would pass on empty data.
  ASSERT_FALSE(own.at(size_t{0}).at(size_t{0}).is_null());

  const fs::path again = out("again");
  r = live({clip("small.avi").string(), logo(), again.string()},
           {{"LIVE_RENDER", "simple"}, {"LIVE_REPLAY_TRACK", (first / "track.npz").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Replaying the saved track without --init-quads must reproduce its meshes exactly.
  EXPECT_EQ(read_outputs(again).track.at("mesh"), own);

  // 100 meshes and 60 step rows of visibility 0: these belong to frames 40..99,
  // so the first frames print in full. Rows 2 and 3 hold a NaN and an inf:
  // those frames have no mesh.
  const float inf = std::numeric_limits<float>::infinity();
  // In long.npz, row 2 gets NaN and row 3 gets +inf at index 7. Both rows must come back as null
  // meshes, and the other rows as the chest grid.
  write_replay(out("long.npz"), 100, 60, 0.0, 0.5,
               {{2, std::numeric_limits<float>::quiet_NaN()}, {3, inf}});
  // As many step rows as meshes, visibility 0: the print fades out.
  write_replay(out("faded.npz"), 6, 6, 0.0, 0.5);
  const struct {
    const char* name;
    const char* max;
    bool printed;
  } cases[] = {{"long.npz", "4", true}, {"faded.npz", "2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path o = out(std::string("replay_") + c.name);
    r = live({clip("big.avi").string(), logo(), o.string(), "--max-frames", c.max},
             {{"LIVE_RENDER", "engine"}, {"LIVE_REPLAY_TRACK", out(c.name).string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Value mesh = read_outputs(o).track.at("mesh");
    const std::vector<float> want = grid_of(kChest, 0.5);
    for (size_t f = 0; f < mesh.size(); ++f) {
      const bool none = std::string(c.name) == "long.npz" && (f == 2 || f == 3);
      const Value& row = mesh.at(f);
      if (none) {
        EXPECT_TRUE(row.at(size_t{0}).is_null()) << f;
      } else {
        for (size_t k = 0; k < 50; ++k) EXPECT_NEAR(row.at(k).as_double(), want[k], 1e-3) << f;
      }
    }
    const cv::Mat src = read_frame(clip("big.avi"), 1), res = read_frame(o / "result.mp4", 1);
    // The big clip needs no scaling: the rectangle is the same inset of kChest as in RenderPaths.
    const double d = mean_diff(src, res, cv::Rect(890, 700, 140, 76));
    if (c.printed)
      EXPECT_GT(d, 15.0);
    else
      EXPECT_LT(d, 4.0);
  }
}

// Every failure ends the command with status 1 (2 for the command line) and
// a message naming what failed.
TEST_F(Live, Failures) {
  write_text(out("bad.json"), "{\"0\": [[1, 2], [3");
  write_text(out("no0.json"), "{\"1\": [[1, 2], [3, 4], [5, 6], [7, 8]]}");
  write_text(out("three.json"), "{\"0\": [[1, 2], [3, 4], [5, 6]]}");
  write_text(out("nan.json"), "{\"0\": [[1, 2], [3, 4], [5, NaN], [7, 8]]}");
  write_replay(out("shape.npz"), 0, 0, 1.0, 0.5);
  // The same file name is written a second time: a mesh of 24 points per row instead of 25, the
  // shape the replay must refuse.
  npz::save_npz(out("shape.npz").string(),
                {{"mesh", npz::Array::f4({3, 24, 2}, std::vector<float>(144, 1.0f))}}, true);
  const std::string small = clip("small.avi").string();
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string names;  // in the message
  } cases[] = {
      {"missing quads", {"--init-quads", out("gone.json").string()}, {}, 1, "gone.json"},
      {"not JSON", {"--init-quads", out("bad.json").string()}, {}, 1, "bad.json"},
      {"no \"0\"", {"--init-quads", out("no0.json").string()}, {}, 1, "no0.json"},
      {"three points", {"--init-quads", out("three.json").string()}, {}, 1, "three.json"},
      {"NaN", {"--init-quads", out("nan.json").string()}, {}, 1, "nan.json"},
      {"replay shape", {}, {{"LIVE_REPLAY_TRACK", out("shape.npz").string()}}, 1, "shape.npz"},
      {"missing replay", {}, {{"LIVE_REPLAY_TRACK", out("gone.npz").string()}}, 1, "gone.npz"},
      {"missing logo", {}, {{"LIVE_RENDER", "simple"}}, 1, "nologo.png"},
      {"bad limit", {"--max-frames", "x"}, {}, 2, "usage: live"},
      {"bad user_down", {}, {{"LIVE_USER_DOWN", "low"}}, 1, "LIVE_USER_DOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the "missing logo" case swaps in a logo path that does not exist.
    const std::string lg =
        std::string(c.what) == "missing logo" ? out("nologo.png").string() : logo();
    // Every case runs the small clip for two frames into one output folder. A failure must leave
    // no track.npz behind.
    std::vector<std::string> args = {small, lg, out("o").string(), "--max-frames", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = live(args, c.env);
    // Status 2 is reserved for command-line errors, where the message is the usage text.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out("o") / "track.npz"));
  }
}

// An earlier run's outputs given back as inputs, by name or through a link,
// are refused before anything is written.
TEST_F(Live, AnOutputOfTheRunIsNoInput) {
  const fs::path o = out("o");
  const std::string small = clip("small.avi").string();
  auto r = live({small, logo(), o.string(), "--max-frames", "2", "--sbs"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> before;
  for (const char* f : {"result.mp4", "sbs.mp4", "track.npz", "timing.json"})
    before[f] = lv::fileio::read_file((o / f).string());
  // A symbolic link and a hard link: the check must see through names to the file itself.
  fs::create_symlink(o / "sbs.mp4", out("link.mp4"));
  fs::create_hard_link(o / "timing.json", out("hard.json"));
  const struct {
    std::vector<std::string> args;
    std::string input, output;
  } cases[] = {
      {{(o / "result.mp4").string(), logo()}, (o / "result.mp4").string(), "result.mp4"},
      {{out("link.mp4").string(), logo()}, out("link.mp4").string(), "sbs.mp4"},
      {{small, (o / "track.npz").string()}, (o / "track.npz").string(), "track.npz"},
      {{small, logo(), o.string(), "--init-quads", out("hard.json").string()},
       out("hard.json").string(),
       "timing.json"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Cases given as clip and logo only get the same output folder appended, so the input collides
    // with that run's outputs.
    if (args.size() == 2) args.push_back(o.string());
    r = live(args);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err, "live: " + c.input + " is " + (o / c.output).string() +
                         ", an output of this run: it would be overwritten\n");
    // Every output of the first run must be byte for byte unchanged: the refusal comes before
    // anything is written.
    for (const auto& [f, bytes] : before)
      EXPECT_EQ(lv::fileio::read_file((o / f).string()), bytes) << f;
  }
}

// An encoder that stops early ends the run at the next frame; one that
// fails only at its end leaves a broken video: the outputs are still
// written, then the failure is reported.
TEST_F(Live, EncoderFailures) {
  // A folder named result.mp4 stops ffmpeg at once. The run must end with status 1 naming the file
  // and write no track.
  fs::create_directories(out("early") / "result.mp4");  // ffmpeg cannot write there
  auto r =
      live({clip("small.avi").string(), logo(), out("early").string()}, {{"LIVE_RENDER", "none"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("result.mp4"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out("early") / "track.npz"));

  // A stand-in ffmpeg that takes every frame and then fails.
  const fs::path bin = out("bin");
  fs::create_directories(bin);
  // A shell script named ffmpeg drains its input and exits 3. Put first on PATH, it is used for
  // both videos.
  write_text(bin / "ffmpeg", "#!/bin/sh\ncat > /dev/null\nexit 3\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const fs::path o = out("late");
  r = live({clip("small.avi").string(), logo(), o.string(), "--max-frames", "2", "--sbs"},
           {{"LIVE_RENDER", "none"}, {"PATH", bin.string() + ":" + (path ? path : "")}});
  EXPECT_EQ(r.status, 1);
  // Both failures are reported after the outputs are written: in writer order, one line each, with
  // the exit status.
  EXPECT_EQ(r.err, "ffmpeg failed for " + (o / "result.mp4").string() + " (exit 3)\n" +
                       "ffmpeg failed for " + (o / "sbs.mp4").string() + " (exit 3)\n");
  EXPECT_TRUE(fs::exists(o / "track.npz"));
  const Outputs x = read_outputs(o);
  EXPECT_EQ(r.out, x.compact);
  EXPECT_EQ(x.timing.at("frames"), Value(2));
}

// A real clip: the print follows a replayed track on a cartoon's dress,
// through the renderer and the compositor, with a segmentation that calls
// every pixel cloth (the stand-in models know only their own colours).
TEST_F(Live, RealFootage) {
  if (!fs::exists(kFootage)) GTEST_SKIP() << "opencv-doc's example clips are not installed";
  const fs::path models = out("models");
  fs::create_directories(models);
  // Builds a segmentation model whose 1 × 1 convolution has zero weights and bias 10 on channel 4.
  // Every pixel scores highest in channel 4, whatever its colour.
  lv::testing::run_python(R"(
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
b = np.zeros(6, np.float32); b[4] = 10.0
w = np.zeros((6, 3, 1, 1), np.float32)
nodes = [helper.make_node('Transpose', ['image'], ['nchw'], perm=[0, 3, 1, 2]),
         helper.make_node('Conv', ['nchw', 'w', 'b'], ['scores'], kernel_shape=[1, 1]),
         helper.make_node('Transpose', ['scores'], ['segm'], perm=[0, 2, 3, 1])]
g = helper.make_graph(nodes, 'cloth',
    [helper.make_tensor_value_info('image', TensorProto.FLOAT, [1, 256, 256, 3])],
    [helper.make_tensor_value_info('segm', TensorProto.FLOAT, [1, 256, 256, 6])],
    [numpy_helper.from_array(w, 'w'), numpy_helper.from_array(b, 'b')])
m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 11)])
m.ir_version = 7
onnx.save(m, sys.argv[1])
)",
                          "", {(models / "selfie_multiclass_256x256.onnx").string()});
  // The dress below her neckline in the 720 x 528 frames (analysis scale 4/3).
  const std::array<cv::Point2d, 4> dress = {
      cv::Point2d(238, 395), {338, 395}, {338, 455}, {238, 455}};
  // The clip is 720 wide and the analysis width is 960, so the scale is 960/720 = 4/3.
  const std::vector<float> g = grid_of(dress, 960.0 / 720);
  std::vector<float> mesh;
  // Twelve identical meshes: the print stays in place on every frame.
  for (int r = 0; r < 12; ++r) mesh.insert(mesh.end(), g.begin(), g.end());
  npz::save_npz(out("dress.npz").string(), {{"mesh", npz::Array::f4({12, 25, 2}, mesh)}}, true);

  std::vector<cv::Mat> rows;
  for (const char* render : {"engine", "simple"}) {
    SCOPED_TRACE(render);
    const fs::path o = out(render);
    const auto r = live({kFootage, logo(), o.string(), "--max-frames", "6", "--sbs"},
                        {{"LIVE_RENDER", render},
                         {"LIVE_MODELS", models.string()},
                         {"LIVE_REPLAY_TRACK", out("dress.npz").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Value t = pyjson::loads(r.out);
    EXPECT_EQ(t.at("size"), Value::array({720, 528}));
    // 2997/125 = 23.976 frames per second.
    EXPECT_NEAR(t.at("fps").as_double(), 2997.0 / 125, 1e-9);
    // 264 is half of the clip's 528-pixel height.
    EXPECT_EQ(probe(o / "sbs.mp4").h, 264);
    const cv::Mat src = read_frame(kFootage, 5), res = read_frame(o / "result.mp4", 5);
    ASSERT_FALSE(res.empty());
    // The first rectangle lies inside the dress quad (238..338, 395..455) and must change. The
    // second covers the background and must not.
    EXPECT_GT(mean_diff(src, res, cv::Rect(250, 405, 76, 40)), 15.0);
    EXPECT_LT(mean_diff(src, res, cv::Rect(400, 60, 200, 120)), 4.0);  // the wall stays
    rows.push_back(read_frame(o / "sbs.mp4", 5));
  }
  // The side-by-side frames of both render paths are stacked into one image in the build tree for
  // inspection.
  const fs::path art = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(art);
  cv::Mat sheet;
  cv::vconcat(rows, sheet);
  ASSERT_TRUE(cv::imwrite((art / "live_megamind_sbs.png").string(), sheet));
}

}  // namespace
}  // namespace lv::live
