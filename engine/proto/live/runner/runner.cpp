/*
 * Runs the live command over a recorded clip. main_live parses the command line, then a Runner
 * reads frames one by one and handles each in a fixed order. It analyses a WORK_WIDTH copy (gamma
 * view with segmentation, pose inside a person box, one shirt tracker step), prints the logo on
 * the full-size frame, and hands the result to the writers. The print path is chosen once in
 * set_up from the render setting: the feedstamp renderer for "engine" and "none", where "none"
 * keeps the quad geometry but draws nothing, or the LogoCompositor for any other value. The
 * tracker, occlusion mask, frame counter, collected meshes and stage times persist across frames.
 * finish then writes track.npz and timing.json.
 */
#include "engine/proto/live/runner/runner.hpp"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/proto/feedstamp/feedstamp.hpp"
#include "engine/proto/live/gamma.hpp"
#include "engine/proto/live/neckline.hpp"
#include "engine/proto/live/occlusion.hpp"
#include "engine/proto/live/person_mask.hpp"
#include "engine/proto/live/pose_geometry.hpp"
#include "engine/proto/live/pose_model.hpp"
#include "engine/proto/live/runner/logo_compositor.hpp"
#include "engine/proto/live/sampler.hpp"
#include "engine/proto/live/seg_model.hpp"
#include "engine/proto/live/settings.hpp"
#include "engine/proto/live/similarity.hpp"
#include "engine/proto/live/skin_cut.hpp"
#include "support/cli.hpp"
#include "support/env.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/video_reader.hpp"

namespace lv::live::runner {

namespace {

namespace fs = std::filesystem;

// Positional clip, logo and out, then the options; --max-frames defaults to 0, which run treats as
// no limit.
lv::cli::Parser make_parser() {
  lv::cli::Parser p("live");
  using lv::cli::Type;
  p.add(lv::cli::option("clip"));
  p.add(lv::cli::option("logo"));
  p.add(lv::cli::option("out"));
  p.add(lv::cli::option("--max-frames", Type::Int, "0"));
  p.add(lv::cli::flag("--sbs"));
  p.add(lv::cli::option("--init-quads", Type::Str, std::nullopt,
                        "engine quads.json: start from its frame-0 quad (frame px)"));
  return p;
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The session's first provider name, or an empty string when it lists none; it goes into the
// timing report.
std::string first_provider(const Session& s) {
  const auto p = s.providers();
  return p.empty() ? std::string() : p.front();
}

// The mesh recorded for a frame without a print, so that track.npz still has one row per frame.
PrintMesh nan_mesh() {
  PrintMesh m;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  m.fill({nan, nan});
  return m;
}

// What the loop knows of a frame after its analysis and tracking.
struct Analysis {
  // frame is the full-size picture, already brought down to FULL_WIDTH; work is its analysis copy;
  // view and probs are the gamma view and segmentation at analysis size; gray is the view in grey
  // for the tracker.
  cv::Mat frame, work, view, gray;
  SegProbs probs;
  // Maps frame pixels to analysis pixels: WORK_WIDTH / frame width, e.g. 960 / 1920 = 0.5.
  double s = 1;
  std::optional<PrintMesh> mesh;  // tracker mesh, analysis pixels
};

// run calls set_up once, then analyse, render and output for each frame in that order, then
// finish.
class Runner {
 public:
  explicit Runner(const cli::Args& args) : args_(args) {}
  int run();

 private:
  void set_up();
  void analyse(Analysis& a, std::array<double, 5>& t);
  std::optional<PrintMesh> render(Analysis& a, cv::Mat& printed);
  void output(const Analysis& a, const cv::Mat& printed, const std::optional<PrintMesh>& mesh);
  int finish();

  // Held by reference, so the Args must outlive the Runner, as they do in main_live.
  const cli::Args& args_;
  std::string clip_, logo_, out_;
  int64_t max_frames_ = 0;
  bool sbs_ = false;
  // engine_path_ uses the renderer's quad geometry; print_engine_ additionally draws with it
  // ("engine" only).
  bool engine_path_ = false, print_engine_ = false;

  std::optional<ReplayTrack> replay_;
  std::unique_ptr<SegModel> seg_;
  std::unique_ptr<PoseModel> pose_;
  std::unique_ptr<GammaView> gamma_;
  std::unique_ptr<feedstamp::PrintRenderer> renderer_;
  std::unique_ptr<LogoCompositor> compositor_;
  std::unique_ptr<ShirtTracker> tracker_;
  std::unique_ptr<OcclusionMask> occlusion_;
  // Unit-square node positions in row-major order, mapped through the quad homography on the
  // engine path.
  std::array<cv::Point2d, MESH_NODES> unit_grid_{};
  std::optional<Quad> start_quad_;
  std::unique_ptr<VideoReader> cap_;
  // Stays 25 unless the reader reports a positive finite rate; it is kept as int or double for
  // timing.json.
  FrameRate fps_ = int64_t{25};

  StageTimes times_;
  std::vector<PrintMesh> meshes_;
  std::unique_ptr<FfmpegWriter> result_, side_;
  int64_t f_ = 0;
  cv::Size size_;
  // Analysis scale of the last frame written, stored in track.npz.
  double last_s_ = 1;
};

void Runner::set_up() {
  clip_ = args_.str("clip");
  logo_ = args_.str("logo");
  out_ = args_.str("out");
  max_frames_ = args_.integer("max_frames");
  sbs_ = args_.flag("sbs");
  std::vector<std::string> inputs = {clip_, logo_};
  if (!args_.is_none("init_quads")) inputs.push_back(args_.str("init_quads"));
  // Refuses to start when any input is the same file as one of the four outputs, before the
  // directory is created, so a run cannot overwrite its own clip, logo or quad file.
  for (const std::string& input : inputs)
    for (const char* name : {"result.mp4", "sbs.mp4", "track.npz", "timing.json"}) {
      const std::string output = (fs::path(out_) / name).string();
      if (fileio::same_file(input, output))
        throw std::runtime_error(input + " is " + output +
                                 ", an output of this run: it would be overwritten");
    }
  fs::create_directories(out_);

  const Settings& st = settings();
  if (st.replay) replay_.emplace(*st.replay, env::str("LIVE_REPLAY_TRACK", ""));

  seg_ = std::make_unique<SegModel>();
  pose_ = std::make_unique<PoseModel>();
  gamma_ = std::make_unique<GammaView>();

  engine_path_ = st.render == "engine" || st.render == "none";
  print_engine_ = st.render == "engine";
  if (engine_path_) {
    renderer_ = std::make_unique<feedstamp::PrintRenderer>(logo_, true, plate());
    tracker_ = std::make_unique<ShirtTracker>(renderer_->aspect());
    tracker_->user_down = user_down();
  } else {
    const cv::Mat logo = load_logo_rgba(logo_);
    // The tracker's aspect is logo height over width, e.g. a 60 x 100 logo gives 0.6.
    tracker_ = std::make_unique<ShirtTracker>(static_cast<double>(logo.rows) / logo.cols);
    compositor_ = std::make_unique<LogoCompositor>(logo);
  }
  occlusion_ = std::make_unique<OcclusionMask>(tracker_->aspect);

  // Node r * (MESH_CELLS + 1) + c sits at (c / MESH_CELLS, r / MESH_CELLS).
  for (int r = 0; r <= MESH_CELLS; ++r)
    for (int c = 0; c <= MESH_CELLS; ++c)
      unit_grid_[size_t(r * (MESH_CELLS + 1) + c)] = {double(c) / MESH_CELLS,
                                                      double(r) / MESH_CELLS};

  if (!args_.is_none("init_quads") && !args_.str("init_quads").empty())
    start_quad_ = read_init_quad(args_.str("init_quads"));

  // Opened by absolute "file:" path: no pattern or protocol in the name is read.
  if (!clip_.empty()) cap_ = std::make_unique<VideoReader>(clip_);
  // A clip the reader refuses stops the run here rather than yielding zero frames.
  if (cap_ && !cap_->refusal().empty()) throw std::runtime_error(cap_->refusal());
  const double fps = cap_ ? cap_->fps() : 0.0;
  if (fps > 0 && std::isfinite(fps)) fps_ = fps;
}

void Runner::analyse(Analysis& a, std::array<double, 5>& t) {
  a.s = static_cast<double>(WORK_WIDTH) / a.frame.cols;
  a.work = analysis_copy(a.frame);

  t[0] = now();
  // Stamps t[0]..t[3] bracket segmentation, pose and tracking; render adds t[4] in run.
  std::tie(a.view, a.probs) = (*gamma_)(a.work, *seg_);
  t[1] = now();
  cv::cvtColor(a.view, a.gray, cv::COLOR_BGR2GRAY);
  cv::Mat cloth_prob;
  cv::extractChannel(a.probs, cloth_prob, kClothes);
  cv::resize(cloth_prob, cloth_prob, a.view.size(), 0, 0, cv::INTER_LINEAR);

  ShirtTracker& tr = *tracker_;
  std::optional<ShoulderAxes> axes;
  std::optional<EarSpan> ear;
  std::optional<cv::Point2d> torso;
  std::optional<PersonBox> box;
  // The person box is searched every SEG_EVERY frames and on any frame where the tracker has no
  // mesh yet; pose runs only on frames where a box was found.
  if (f_ % SEG_EVERY == 0 || !tr.state().mesh)
    box = person_component(person_mask(a.probs, a.view.size()), tr.person_box);
  if (box) {
    tr.person_box = box;
    const PoseBox pb = {double((*box)[0]), double((*box)[1]), double((*box)[2]), double((*box)[3])};
    // A box the model can't read counts as no shoulder pair.
    if (const auto kp = (*pose_)(a.view, pb)) {
      // Axes, ear span, torso and the back test all need a shoulder pair from the keypoints.
      if (const auto pair = shoulder_pair(kp->pts, kp->score)) {
        axes = shoulder_axes(*pair);
        ear = ear_span(kp->pts, kp->score);
        torso = torso_quad(a.probs, kp->pts, kp->score, *pair, a.view.size());
        tr.set_back(shows_back(kp->pts, kp->score));
      }
    }
  }
  t[2] = now();

  // The start quad is scaled from frame to analysis pixels (s = 0.5 takes a corner at (800, 400)
  // to (400, 200)), and only while the tracker has no mesh.
  if (start_quad_ && !tr.state().mesh) {
    Quad q;
    const float s = static_cast<float>(a.s);
    for (size_t i = 0; i < 4; ++i) q[i] = (*start_quad_)[i] * s;
    tr.init_quad = q;
  }
  if (!axes) ear.reset(), torso.reset();
  a.mesh = tr.step(a.gray, cloth_prob, nullptr, axes, ear, torso);
  // The tracker still steps, but a replay track overrides its mesh and visibility for this frame.
  if (replay_) {
    a.mesh = replay_->mesh_at(f_);
    tr.set_vis(replay_->vis_at(f_));
  }
  t[3] = now();
}

std::optional<PrintMesh> Runner::render(Analysis& a, cv::Mat& printed) {
  printed = a.frame;
  // Without a mesh the occlusion state is cleared, the frame passes unchanged, and output records
  // a NaN mesh.
  if (!a.mesh) {
    occlusion_->reset();
    return std::nullopt;
  }
  const PrintMesh& m = *a.mesh;
  cv::Mat cloth;
  // Cloth mask at view size, scaled down by 1 minus the occlusion where the occlusion mask gives
  // one.
  cv::resize(skin_cut(a.probs), cloth, a.view.size(), 0, 0, cv::INTER_LINEAR);
  if (const auto occ = (*occlusion_)(a.work, picture::mesh_corners(m))) {
    cv::Mat keep = 1.0 - *occ;
    cloth = cloth.mul(keep);
  }
  const int W = a.frame.cols, H = a.frame.rows;
  const FrameSampler sampler(cloth, W, H);
  const float s = static_cast<float>(a.s);
  if (engine_path_) {
    const Quad corners = picture::mesh_corners(m);
    feedstamp::Quad fq;
    // Quad corners go back to frame pixels by dividing by s.
    for (size_t i = 0; i < 4; ++i) fq[i] = {double(corners[i].x / s), double(corners[i].y / s)};
    if (print_engine_)
      printed = (*renderer_)(a.frame, fq, feedstamp::MaskReader(sampler), std::nullopt,
                             tracker_->state().vis);
    // The print mesh is the projective grid of the corner quad.
    std::vector<cv::Point2d> grid(unit_grid_.begin(), unit_grid_.end()), mapped;
    cv::perspectiveTransform(grid, mapped, cv::Mat(shirtink::quad_homography(fq)));
    PrintMesh out;
    for (size_t k = 0; k < out.size(); ++k)
      out[k] = {static_cast<float>(mapped[k].x * a.s), static_cast<float>(mapped[k].y * a.s)};
    return out;
  }
  // The compositor draws in frame pixels but returns the tracker mesh in analysis pixels, the same
  // units as the engine path.
  PrintMesh frame_mesh;
  for (size_t k = 0; k < m.size(); ++k) frame_mesh[k] = {m[k].x / s, m[k].y / s};
  printed = (*compositor_)(a.frame, frame_mesh, sampler());
  return m;
}

void Runner::output(const Analysis& a, const cv::Mat& printed,
                    const std::optional<PrintMesh>& mesh) {
  meshes_.push_back(mesh ? *mesh : nan_mesh());
  const int W = a.frame.cols, H = a.frame.rows;
  // Writers open on the first frame, at its size; the side height H / 2 / 2 * 2 matches
  // side_by_side, e.g. 1078 gives 538.
  if (!result_) {
    result_ = std::make_unique<FfmpegWriter>((fs::path(out_) / "result.mp4").string(), W, H, fps_);
    if (sbs_)
      side_ = std::make_unique<FfmpegWriter>((fs::path(out_) / "sbs.mp4").string(), W,
                                             H / 2 / 2 * 2, fps_);
  }
  result_->write(printed);
  if (side_) side_->write(side_by_side(a.frame, printed));
  size_ = a.frame.size();
  last_s_ = a.s;
  ++f_;
}

int Runner::finish() {
  // With no frames the writers were never opened, so nothing is written and the status is 1.
  if (f_ == 0) {
    std::cerr << "live: no frame processed from " << clip_ << "\n";
    return 1;
  }
  std::vector<std::pair<std::string, process::ExitStatus>> encoders;
  // Encoders are closed first and their exit statuses kept; a failure only changes the final
  // status after the reports are written.
  encoders.emplace_back(result_->path(), result_->close());
  if (side_) encoders.emplace_back(side_->path(), side_->close());

  npz::save_npz((fs::path(out_) / "track.npz").string(),
                track_archive(meshes_, last_s_, tracker_->log, tracker_->facing_log), true);

  TimingInputs in;
  in.frames = f_;
  in.size = size_;
  in.fps = fps_;
  in.ms = times_.ms();
  in.stats = &tracker_->state().stats;
  in.render = settings().render;
  // Contrast details exist only when the engine actually drew.
  in.contrast = print_engine_ ? renderer_->recolour_info() : pyjson::Value();
  in.seg_provider = first_provider(seg_->s());
  in.pose_provider = first_provider(pose_->s());
  const pyjson::Value timing = timing_object(in);
  pyjson::DumpOptions indented;
  indented.indent = 1;
  // Written indented to the file atomically, and printed compactly on stdout.
  fileio::write_atomic((fs::path(out_) / "timing.json").string(), pyjson::dumps(timing, indented));
  std::cout << pyjson::dumps(timing) << "\n" << std::flush;

  // An encoder that failed leaves a broken video: not a success.
  int status = 0;
  for (const auto& [path, code] : encoders)
    if (code != 0) {
      std::cerr << "ffmpeg failed for " << path << " (exit " << code << ")\n";
      status = 1;
    }
  return status;
}

int Runner::run() {
  set_up();
  // Without a clip path there is no reader, so no frames are processed and finish returns 1.
  while (cap_) {
    auto [ok, raw] = cap_->read();
    if (!ok) {
      // A failed read with a refusal is an error; any other failed read is the end of the clip.
      if (!cap_->refusal().empty()) throw std::runtime_error(cap_->refusal());
      break;
    }
    // The limit is checked after the read, so exactly max_frames frames are processed.
    if (max_frames_ != 0 && f_ >= max_frames_) break;
    if (const auto refusal = frame_size_refusal(raw.cols, raw.rows))
      throw std::runtime_error(*refusal);
    Analysis a;
    a.frame = shrink_to_full(raw);
    std::array<double, 5> t{};
    analyse(a, t);
    cv::Mat printed;
    const std::optional<PrintMesh> mesh = render(a, printed);
    t[4] = now();
    // The first three frames (f_ 0 to 2) are left out of the stage times.
    if (f_ >= 3) times_.add(t);
    output(a, printed, mesh);
  }
  return finish();
}

}  // namespace

int main_live(const std::vector<std::string>& argv) {
  const cli::Parser parser = make_parser();
  cli::Args args;
  try {
    args = parser.parse_or_throw(argv);
  } catch (const cli::Exit& e) {
    std::cout << e.out;
    std::cerr << e.err;
    return e.code;
  }
  try {
    Runner r(args);
    return r.run();
  } catch (const std::exception& e) {
    std::cerr << "live: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace lv::live::runner
