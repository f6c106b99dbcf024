/*
 * Holds the driver's parts around the engine: frame sources over video files, frame files and
 * cameras; a loop that replays a video when it ends; rolling time lists; the silent-source watch;
 * size and status rules; and the Engine itself. The Engine constructor loads the models and
 * publishes the first logo, renderer and tracker into shared state. start_threads then runs seven
 * stages on detached threads, each wrapped so that a failure prints one line and stops the run.
 * build_status reads that shared state and a tracker snapshot into the status JSON object.
 */
#include "engine/proto/feedhost/driver/engine.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "engine/proto/feedhost/camera_ffmpeg.hpp"
#include "engine/proto/live/sampler.hpp"
#include "engine/proto/live/settings.hpp"
#include "support/fileio.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"
#include "support/video_reader.hpp"

namespace lv::feedhost::driver {

// On two cores or fewer, analysis and rendering must share one frame interval. Tweening turns on
// above TWEEN_ON_S or when their sum overruns the interval. It turns off only below TWEEN_OFF_S
// with 20% of the interval to spare, and the gap between the two rules stops it from flapping.
std::optional<bool> tween_switch(bool on, double analysis, double render, double interval,
                                 int cores) {
  const bool few = cores <= 2;
  if (!on && (analysis > TWEEN_ON_S || (few && analysis + render > interval))) return true;
  if (on && analysis < TWEEN_OFF_S && !(few && analysis + render > 0.8 * interval)) return false;
  return std::nullopt;
}

// Monotonic seconds as a double, so timings do not jump when the wall clock is changed.
double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- TimeList ----

void TimeList::append(double x, size_t max, size_t keep) {
  std::lock_guard lock(mu_);
  v_.push_back(x);
  // Once the list grows past max it keeps only the newest keep values; with max 6000 and keep
  // 1000, the 6001st append leaves 1000.
  if (v_.size() > max) v_.erase(v_.begin(), v_.end() - std::ptrdiff_t(keep));
}

void TimeList::replace_last(double x) {
  std::lock_guard lock(mu_);
  if (!v_.empty()) v_.back() = x;
}

void TimeList::cut_to(size_t keep) {
  std::lock_guard lock(mu_);
  if (v_.size() > keep) v_.erase(v_.begin(), v_.end() - std::ptrdiff_t(keep));
}

std::vector<double> TimeList::values() const {
  std::lock_guard lock(mu_);
  return v_;
}

size_t TimeList::size() const {
  std::lock_guard lock(mu_);
  return v_.size();
}

// ---- frame sources ----

namespace {

// Guards the reader with a mutex, because shutdown may call release from another thread while a
// stage is reading.
class VideoSource : public FrameSource {
 public:
  explicit VideoSource(const std::string& path) : r_(path) {}
  std::pair<bool, cv::Mat> read() override {
    std::lock_guard lock(mu_);
    return r_.read();
  }
  void release() override {
    std::lock_guard lock(mu_);
    r_.release();
  }
  bool rewind() override {
    std::lock_guard lock(mu_);
    return r_.rewind();
  }
  bool is_video() const override { return true; }
  std::string refusal() const override { return r_.refusal(); }
  double fps() const { return r_.fps(); }
  cv::Size size() const { return r_.size(); }

 private:
  std::mutex mu_;  // release at shutdown may meet a read
  VideoReader r_;
};

class FrameFileSource : public FrameSource {
 public:
  explicit FrameFileSource(const std::string& path) : r_(path) {}
  std::pair<bool, cv::Mat> read() override { return r_.read(); }
  void release() override { r_.release(); }

 private:
  framefile::FrameFileReader r_;
};

class CameraSource : public FrameSource {
 public:
  CameraSource(const std::string& name, int fps) : cam_(name, 1920, 1080, fps) {}
  std::pair<bool, cv::Mat> read() override { return cam_.read(); }
  void release() override { cam_.release(); }

 private:
  AvfCameraPipe cam_;
};

}  // namespace

// Throws on a refusal from the reader or on a header size the live settings refuse, before any
// frame is decoded, and reports the frame rate through fps.
std::unique_ptr<FrameSource> open_video(const std::string& path, double* fps) {
  auto v = std::make_unique<VideoSource>(path);
  // The header's size is checked before any frame is decoded.
  if (const std::string why = v->refusal(); !why.empty()) throw std::runtime_error(why);
  const cv::Size size = v->size();
  // A zero area means the header gave no size, so the size check is skipped.
  if (size.area() > 0)
    if (const auto refusal = live::frame_size_refusal(size.width, size.height))
      throw std::runtime_error(*refusal);
  const double f = v->fps();
  // A rate the file does not report (0, or nonsense) plays at 30.
  *fps = std::isfinite(f) && f > 0 ? f : 30.0;
  return v;
}

std::unique_ptr<FrameSource> open_frame_file(const std::string& path) {
  return std::make_unique<FrameFileSource>(path);
}

std::unique_ptr<FrameSource> open_camera(const std::string& name, int fps) {
  return std::make_unique<CameraSource>(name, fps);
}

// Returns the read at once when it succeeds, when the source is not a video, or when the reader
// refused the frame. Otherwise it rewinds and reads once more, and waits one interval only if that
// read also failed without a refusal.
std::pair<bool, cv::Mat> next_frame(FrameSource& src, double interval,
                                    const std::function<void(double)>& wait) {
  auto got = src.read();
  if (got.first || !src.is_video() || !src.refusal().empty()) return got;
  src.rewind();  // the end of the clip: it plays again from its start
  got = src.read();
  if (!got.first && src.refusal().empty()) wait(interval);
  return got;
}

std::optional<std::string> NoFrameWatch::check(double t) {
  // told_ limits the message to one per silent stretch; last_ is the time the stretch began.
  if (told_ || t - last_ < NO_FRAME_S) return std::nullopt;
  told_ = true;
  return "no frame from " + source_ + " for " + std::to_string(NO_FRAME_S) + " s";
}

// Caps the width at FULL_WIDTH and scales the height in proportion, rounding half to even, so 3840
// × 2163 gives 1920 × 1082.
cv::Size capped_size(cv::Size first) {
  if (first.width <= live::FULL_WIDTH) return first;
  const double h = double(first.height) * live::FULL_WIDTH / first.width;
  return {live::FULL_WIDTH, static_cast<int>(numeric::round_half_even(h))};
}

// Samples the mask through its motion when the analysis recorded one, otherwise straight at frame
// size W × H.
feedstamp::MaskReader mask_reader(const AnalysedItem& a, int W, int H) {
  if (a.mask_motion) return feedstamp::MaskReader(live::MovedSampler(a.mask, *a.mask_motion, W, H));
  return feedstamp::MaskReader(live::frame_sampler(a.mask, W, H));
}

// The mesh is in work-width coordinates, and dividing by s (work width over frame width) returns
// its four corner nodes in frame pixels.
picture::QuadD mesh_quad(const live::PrintMesh& mesh, double s) {
  picture::QuadD q;
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2f p = mesh[size_t(live::MESH_CORNERS[i])];
    q[i] = {double(p.x) / s, double(p.y) / s};
  }
  return q;
}

// Precedence: with a mesh, visibility of 0.5 or more means shown (no reason), else back, far,
// turned. Without a mesh, the tracker's reason or "looking" is used.
std::optional<std::string> status_reason(const live::TrackerSnapshot& t) {
  if (t.mesh) {
    if (t.vis >= 0.5) return std::nullopt;  // NaN compares false: not shown
    if (t.back) return "back";
    if (t.far) return "far";
    return "turned";
  }
  return t.reason.value_or("looking");
}

// ---- the engine ----

Engine::Engine(Options a, std::unique_ptr<FrameSource> src, cv::Size size, double vfps, double slow)
    : args(std::move(a)),
      source(std::move(src)),
      W(size.width),
      H(size.height),
      s(double(live::WORK_WIDTH) / size.width),
      video_fps(vfps),
      test_slow_s(slow) {
  // s converts frame pixels to the work width; mesh_quad divides by it to go back.
  seg = std::make_unique<live::SegModel>();
  pose = std::make_unique<live::PoseModel>();
  gamma_view = std::make_unique<live::GammaView>();
  const fileio::HeldFile logo_file(args.logo);
  auto renderer = make_renderer(args.logo, true, std::nullopt);
  state.logo.set(args.logo);
  // Records the logo file's met() text, when present, as logo_file, which the status later
  // reports.
  if (const auto met = logo_file.met()) state.logo_file.set(met->text());
  state.wall_logo.set(args.logo);
  state.status.set(
      std::make_shared<const pyjson::Value>(pyjson::Value::object({{"starting", true}})));
  // The tracker is built with the renderer's aspect ratio, so it must be created before the
  // renderer is moved into state.
  state.lock.set(std::make_shared<live::ShirtTracker>(renderer->aspect()));
  state.eprint.set(std::move(renderer));
  // Fill is on only when the requested rate is exactly 60.
  state.fill = args.fps == 60;
  blackbox = std::make_shared<BlackBox>();
  // A frame-file writer of the frame size is created only when a shared-memory path was given.
  if (args.shm) shm = std::make_unique<framefile::FrameFileWriter>(*args.shm, W, H);
}

Engine::~Engine() = default;

namespace {

// A stage that fails ends the run with one line on the error output.
void run_stage(const char* name, Engine* e, void (Engine::*fn)()) {
  // Named for profilers and top (at most 15 characters).
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
  const std::string head = std::string("stage ") + name + " ended: ";
  try {
    // test_fail names one stage that throws at its start, to exercise the failure path.
    if (e->test_fail == name) throw std::runtime_error("made to fail (test)");
    (e->*fn)();
  } catch (const std::exception& ex) {
    e->fail(head, ex.what());
  } catch (...) {
    e->fail(head, "unknown error");
  }
}

}  // namespace

void Engine::fail(std::string_view head, std::string_view detail) {
  // Only the first failure prints its line; every call, later ones included, still asks the engine
  // to stop.
  if (!failed_.exchange(true)) std::cerr << head << detail << std::endl;
  request_stop();
}

// Each stage runs detached under run_stage, so the engine learns that a stage ended only through
// fail and request_stop.
void Engine::start_threads() {
  std::thread(run_stage, "capture_loop", this, &Engine::capture_loop).detach();
  std::thread(run_stage, "analyse", this, &Engine::analyse).detach();
  std::thread(run_stage, "render", this, &Engine::render).detach();
  std::thread(run_stage, "tween", this, &Engine::tween).detach();
  std::thread(run_stage, "stick", this, &Engine::stick).detach();
  std::thread(run_stage, "follow", this, &Engine::follow_wall).detach();
  std::thread(run_stage, "stats", this, &Engine::measure_stats).detach();
}

pyjson::Value Engine::build_status(const StatusInput& in, const live::TrackerSnapshot& t) const {
  using pyjson::Value;
  auto text_or = [](const std::optional<std::string>& v, const char* dflt) {
    return Value(v && !v->empty() ? *v : std::string(dflt));
  };
  Value st = Value::object();
  st.set("camera_fps", in.camera_fps);
  st.set("shown_fps", in.shown_fps);
  // Latency is rounded to one decimal, or null when no latency was measured.
  st.set("latency_ms", in.latency_ms ? Value(pyfmt::round(*in.latency_ms, 1)) : Value());
  st.set("placed", in.placed);
  st.set("logo_on", state.logo_on.load());
  st.set("logo", state.logo.get());
  st.set("tint", text_or(state.tint.get(), "original"));
  st.set("size", state.user_scale.get());
  st.set("side", state.user_side.get());
  st.set("height", state.user_down.get());
  st.set("plate", text_or(state.plate.get(), "none"));
  // The look as the renderer publishes it (its own rounding), only for a placed picture.
  pyjson::Value look;
  // Without a placed item, or when the renderer publishes no look, blend, fab_L and busy are all
  // null.
  if (in.item_placed)
    if (const auto r = state.eprint.get())
      if (const auto l = r->look()) look = l->to_json();
  for (const char* key : {"blend", "fab_L", "busy"}) {
    const Value* v = look.is_object() ? look.find(key) : nullptr;
    st.set(key, v ? *v : Value());
  }
  const bool wall_on = state.wall_on;
  st.set("wall_on", wall_on);
  st.set("wall_logo", state.wall_logo.get());
  st.set("wall_plate", text_or(state.wall_plate.get(), "none"));
  st.set("wall_size", state.wall_width.get());
  // Automatic wall placement means no wall_at position has been set.
  st.set("wall_auto", !state.wall_at.get().has_value());
  Value rect;
  // The wall rectangle is null when the wall is off or has no position yet.
  if (wall_on) {
    if (const auto w = state.wall.get())
      if (const auto r = w->where()) rect = Value::array({(*r)[0], (*r)[1], (*r)[2], (*r)[3]});
  }
  st.set("wall_rect", rect);
  st.set("facing", pyfmt::round(t.facing, 2));
  const auto reason = status_reason(t);
  st.set("reason", reason ? Value(*reason) : Value());
  // Which write of a path is shown: the application stores a logo only once
  // the engine has read that very file.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
  st.set("logo_file", text_or_null(state.logo_file.get()));
  st.set("wall_logo_file", text_or_null(state.wall_logo_file.get()));
  return st;
}

}  // namespace lv::feedhost::driver
