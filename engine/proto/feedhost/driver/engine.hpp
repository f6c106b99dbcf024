// The engine's pipeline driver: the shared record of the user's choices and
// live objects, the four mailboxes, the stage threads (capture, analyse,
// tween, render), the control commands, the main loop with its status record
// and the headless measuring run.
//
// Threads: the stage threads and the server's request threads share `state`.
// Flags are atomics; every other key is a whole value (a number, a text, a
// renderer, a tracker, a sticker) replaced under its own lock, so a reader
// gets the old or the new one and keeps it alive while it uses it. Only the
// analysis thread steps the tracker; others read its snapshot().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bridge/framefile/framefile.hpp"
#include "engine/picture/quad.hpp"
#include "engine/proto/feedhost/blackbox.hpp"
#include "engine/proto/feedhost/driver/latest_slot.hpp"
#include "engine/proto/feedhost/engine_context.hpp"
#include "engine/proto/feedhost/web_server.hpp"
#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "engine/proto/feedstamp/feedstamp.hpp"
#include "engine/proto/live/gamma.hpp"
#include "engine/proto/live/pose_model.hpp"
#include "engine/proto/live/seg_model.hpp"
#include "engine/proto/live/shirt_tracker.hpp"
#include "support/pyjson.hpp"
#include "support/workers.hpp"

namespace lv::feedhost::driver {

inline constexpr double TWEEN_ON_S = 0.031;   // median analysis time that turns tween on
inline constexpr double TWEEN_OFF_S = 0.022;  // ... and off again
inline constexpr size_t TIMES_MAX = 6000;     // a stage's time list is cut past this
inline constexpr size_t TIMES_KEEP = 1000;    // to its newest entries
inline constexpr size_t CAPTURE_TIMES = 60;
inline constexpr int NO_FRAME_S = 5;  // seconds a source may be silent before it is reported
// Niceness of the threads beside the frame path (wall following, fabric
// statistics): on busy cores they yield to capture, analysis and render.
inline constexpr int BACKGROUND_NICE = 10;

// Whether tween should now be on (nullopt: left as it is), from the medians of
// the latest analysis and render times (seconds). Besides the analysis time
// thresholds, on `cores` <= 2 it switches on when analysis and render together
// would not fit the frame interval, and stays on until they fit with a fifth
// to spare.
std::optional<bool> tween_switch(bool on, double analysis, double render, double interval,
                                 int cores);

// Seconds of the monotonic clock (since boot), the clock of every time stamp.
double now();

struct Options {
  std::string camera;
  std::string logo;
  bool list = false;
  int64_t web = 8090;
  bool no_window = false;
  std::optional<std::string> shm, camera_shm, video, save;
  int fps = 30;
  double headless = 0;
  bool minute_stats = false;
  std::string prompts = "moves";
  double auto_record = 0;
};

// A value shared between threads, read and replaced whole.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// A list of times (seconds) one thread appends to while others read it.
class TimeList {
 public:
  // Appends; past `max` entries only the newest `keep` stay.
  void append(double x, size_t max = TIMES_MAX, size_t keep = TIMES_KEEP);
  void replace_last(double x);
  void cut_to(size_t keep);  // the newest `keep` stay
  std::vector<double> values() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> v_;
};

// Mailbox items. Pictures in them are never written again.
struct CameraItem {
  double t = 0;
  cv::Mat frame;
  cv::Mat small;  // the frame shrunk to the analysis size, once for both threads
  // The analysis picture under a gamma curve, made by whichever of analysis
  // and tween gets there first.
  live::GammaView::Known view() const {
    std::lock_guard lock(view_mu);
    return view_;
  }
  void keep_view(bool fixed, const cv::Mat& v) const {
    std::lock_guard lock(view_mu);
    if (!view_) view_.emplace(fixed, v);
  }

 private:
  mutable std::mutex view_mu;
  mutable live::GammaView::Known view_;
};
struct KeyItem {  // a full analysis for the tween thread
  int64_t k = 0;
  cv::Mat key_gray;
  std::optional<live::PrintMesh> key_mesh;
  cv::Mat key_mask;
  double vis = 0;
};
struct AnalysedItem {
  double t = 0;
  cv::Mat frame;
  std::optional<picture::QuadD> quad;  // frame pixels
  cv::Mat mask;                        // analysis size, float
  double vis = 0;
  // When set, `mask` is the key frame's, to be moved by this where it is read.
  std::optional<cv::Matx23d> mask_motion;
};
// The renderer's reader of an item's mask at W x H.
feedstamp::MaskReader mask_reader(const AnalysedItem& a, int W, int H);

struct RenderedItem {
  double t = 0;
  cv::Mat frame, out;
  bool placed = false;
};
struct MeasureItem {  // a rendered input for the statistics thread
  std::shared_ptr<feedstamp::PrintRenderer> renderer;
  feedstamp::PrintRenderer::StatsInput in;
  bool prepare = false;  // ready a renderer that has not printed yet on `in` first
};
struct PrintedItem {  // a printed picture for the wall sticker's thread
  RenderedItem r;
  std::shared_ptr<feedscreen::WallSticker> wall;
  std::shared_ptr<const cv::Mat> person;
};

// The user's choices and the live objects.
struct State {
  std::atomic<bool> quit{false}, logo_on{true}, hide{false}, wall_on{false}, fill{false};
  Cell<std::shared_ptr<feedstamp::PrintRenderer>> eprint;
  Cell<std::shared_ptr<live::ShirtTracker>> lock;  // the current shirt tracker
  Cell<std::shared_ptr<feedscreen::WallSticker>> wall;
  Cell<std::shared_ptr<const cv::Mat>> person;  // person map of the latest segmentation
  Cell<std::shared_ptr<const pyjson::Value>> status;
  Cell<double> user_scale{1.0}, user_side{0.0}, user_down{0.0};
  Cell<std::optional<std::string>> plate, tint, logo_src_path, wall_plate;
  Cell<std::string> logo;  // the file the current renderer was made from
  Cell<std::string> wall_logo;
  // The file the newest taken /logo (the start's logo) and /wall_logo read, as
  // FileId text; none when unknown (changed while it was read).
  Cell<std::optional<std::string>> logo_file, wall_logo_file;
  Cell<double> wall_width{feedscreen::DEFAULT_WALL_WIDTH};
  Cell<std::optional<cv::Point2d>> wall_at;
};

struct Counts {
  std::atomic<int64_t> captured{0}, analysed{0}, rendered{0};
};

struct Stats {
  TimeList analyse, tween, render, follow;
};

// The turns of the print preparations (the renderer a /logo, /tint or /plate
// builds): one at a time, in their order of arrival, so none is lost and the
// newest logo is the last one made. The wall pictures of /wall_logo take
// turns in a line of their own.
class PrintTurns {
 public:
  // A place in the line; a logo's place makes it the newest logo.
  uint64_t arrive(bool logo);
  void wait(uint64_t ticket);
  void leave();
  // Whether a logo arrived after the place `ticket`.
  bool newer_logo(uint64_t ticket) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable turn_;
  uint64_t next_ = 1, serving_ = 1, newest_logo_ = 0;
};

// Where camera pictures come from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::pair<bool, cv::Mat> read() = 0;
  virtual void release() = 0;
  // A test video goes back to its first frame; false for a camera.
  virtual bool rewind() { return false; }
  virtual bool is_video() const { return false; }
  // Why a frame was refused by the frame limit; empty while none was.
  virtual std::string refusal() const { return {}; }
};

// The next frame of `src`. A video that ends plays again from its start; when
// the read after the rewind fails too (the file was cut, say), `wait` is
// called with `interval` before nothing is returned, so that such a source
// is tried once a frame interval instead of at full speed. A refused frame
// returns at once.
std::pair<bool, cv::Mat> next_frame(FrameSource& src, double interval,
                                    const std::function<void(double)>& wait);

// The one line for a source that has given no frame for NO_FRAME_S seconds,
// once until it gives a frame again.
class NoFrameWatch {
 public:
  NoFrameWatch(std::string source, double t) : source_(std::move(source)), last_(t) {}
  void frame(double t) {
    last_ = t;
    told_ = false;
  }
  std::optional<std::string> check(double t);

 private:
  std::string source_;
  double last_;
  bool told_ = false;
};

std::unique_ptr<FrameSource> open_video(const std::string& path, double* fps);
std::unique_ptr<FrameSource> open_frame_file(const std::string& path);
std::unique_ptr<FrameSource> open_camera(const std::string& name, int fps);

// W x H after the width cap: at most FULL_WIDTH wide, the height scaled and
// rounded half to even.
cv::Size capped_size(cv::Size first);

// The print quad in frame pixels from a mesh in analysis pixels.
picture::QuadD mesh_quad(const live::PrintMesh& mesh, double s);

// The status reason: null while the print shows, else why not.
std::optional<std::string> status_reason(const live::TrackerSnapshot& t);

class Engine {
 public:
  Engine(Options args, std::unique_ptr<FrameSource> source, cv::Size size, double video_fps,
         double test_slow_s);
  ~Engine();

  // Starts capture, analyse, render, tween, stick and stats. A stage that
  // fails ends the run (fail): half a pipeline would go on answering while
  // it shows next to nothing, and the application restarts an engine that ends.
  void start_threads();
  // The control table (requests of the local server).
  ControlTable control_table();
  // The window and status loop; returns at the end of the run.
  void main_loop();
  // The measuring run of --headless seconds.
  void headless();
  // Orderly stop from a signal: quit set, recording closed, source released.
  void request_stop() { stop_requested_ = true; }
  // Ends the run on a fault: the first fault's line (`head` then `detail`,
  // written without allocating, as the fault may be a lack of memory) goes to
  // the error output, later ones are not told; the run stops as on request_stop.
  void fail(std::string_view head, std::string_view detail = {});
  // Whether the run ended on a fault (its exit status is then 1).
  bool failed() const { return failed_; }
  // A stage (or "main": the main loop) that fails at once, for tests; empty: none.
  std::string test_fail;

  // EngineStatus from the values of one renewal (key order kept).
  struct StatusInput {
    int camera_fps = 0, shown_fps = 0;
    std::optional<double> latency_ms;
    bool placed = false;       // a placed picture was shown within the last second
    bool item_placed = false;  // the picture shown now is placed
  };
  pyjson::Value build_status(const StatusInput& in, const live::TrackerSnapshot& t) const;

  Options args;
  std::unique_ptr<FrameSource> source;
  const int W, H;
  const double s;  // analysis pixels per frame pixel
  const double video_fps;
  const double test_slow_s;  // added to every analysis and print preparation (tests)

  std::unique_ptr<live::SegModel> seg;
  std::unique_ptr<live::PoseModel> pose;
  std::unique_ptr<live::GammaView> gamma_view;

  State state;
  LatestSlot<CameraItem> frames;
  LatestSlot<AnalysedItem> analysed;
  LatestSlot<RenderedItem> rendered;
  LatestSlot<PrintedItem> printed;
  LatestSlot<MeasureItem> measuring;
  LatestSlot<KeyItem> full;
  Stats stats;
  Counts counts;
  TimeList capture_times;
  std::shared_ptr<BlackBox> blackbox;
  std::unique_ptr<framefile::FrameFileWriter> shm;
  std::unique_ptr<LiveWebServer> web;

 private:
  void capture_loop();
  void analyse();
  void tween();
  void render();
  // The wall sticker: drawn on a thread of its own so it never holds up the
  // print, and the wall followed on another, off the frame path.
  void stick();
  void follow_wall();
  // The renderer's fabric statistics on the newest input the render left,
  // on a thread of their own so they never hold up the print.
  void measure_stats();
  void publish(RenderedItem r);

  // Control helpers.
  // A renderer for the logo file, its colour choice settled on the newest
  // placed frame here, away from the render thread. Throws like the renderer.
  std::shared_ptr<feedstamp::PrintRenderer> make_renderer(const std::string& logo, bool recolour,
                                                          std::optional<std::string> plate);
  // Tests slow every print preparation down by test_slow_s, to meet it running.
  void test_pause() const;
  std::string replace_placement();

  // The wall picture as read once per /wall_logo, so that the other wall
  // commands read no file, and the stickers made of it by plate ("" none,
  // a view of the picture): each plate is built once per picture.
  struct WallPicture {
    std::string path;
    cv::Mat picture;      // read_sticker_picture's; empty when refused
    std::string refusal;  // why it was refused
    std::map<std::string, cv::Mat> stickers;
  };
  // The sticker of `pic` with `plate` ("" none); empty when it cannot be made.
  static cv::Mat try_sticker(const WallPicture& pic, const std::string& plate);
  // The picture at `path` and its stickers with every plate.
  std::shared_ptr<WallPicture> read_wall_picture(const std::string& path);
  // Outside rebuild_mu_: until a /wall_logo, the start logo's wall picture
  // read now; null once a picture is in place.
  std::shared_ptr<WallPicture> first_wall_picture();
  // Under rebuild_mu_: a sticker of the current picture, plate, width and
  // centre, or why not. `first` is first_wall_picture()'s.
  std::string place_wall(std::shared_ptr<WallPicture> first = nullptr);

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> failed_{false};
  // Control commands that change the placement or the sticker run one at a
  // time. A print preparation (reading a logo, building its renderer: up to
  // seconds) runs outside this lock, in its turn, and takes the lock only to
  // put its result in place.
  std::mutex rebuild_mu_;
  PrintTurns print_turns_;
  // The wall picture of state.wall_logo (under rebuild_mu_); read outside
  // the lock, one /wall_logo at a time.
  std::shared_ptr<WallPicture> wall_picture_;
  PrintTurns wall_turns_;
  // The thread every print preparation runs on (make_renderer). Last, so it
  // ends before anything it reads.
  workers::Lane prepare_lane_{"prepare"};
};

}  // namespace lv::feedhost::driver
