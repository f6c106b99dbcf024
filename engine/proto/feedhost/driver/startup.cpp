/*
 * Starts the engine. It reads settings and the environment, parses the command line, opens a
 * video, a frame file or a camera, and waits up to 5 s for a first frame. It builds the Engine
 * with its optional web server, starts the stage threads, hooks stop signals to it, then runs the
 * headless loop or the main loop. The Engine is released to a raw pointer that is never deleted,
 * and the signal handler reaches it through g_engine. Errors before the threads start are reported
 * as "engine did not start", later ones through Engine::fail.
 */
#include "engine/proto/feedhost/driver/startup.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "engine/proto/feedhost/camera_ffmpeg.hpp"
#include "engine/proto/feedhost/data_dir.hpp"
#include "engine/proto/feedhost/driver/display.hpp"
#include "engine/proto/feedhost/driver/engine.hpp"
#include "engine/proto/feedhost/ffmpeg_platform.hpp"
#include "engine/proto/live/settings.hpp"
#include "support/cli.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/v4l2_nodes.hpp"

namespace lv::feedhost::driver {

namespace {

// The signal handler reads this pointer, so it is atomic. It stays null until the threads run, and
// before that a stop signal does nothing here.
std::atomic<Engine*> g_engine{nullptr};

void on_stop_signal(int) {
  if (Engine* e = g_engine.load()) e->request_stop();
}

// Checks once a second. When the parent ends, getppid returns another process, and _exit ends this
// one without cleanup.
void watch_parent(pid_t parent) {
  while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::seconds(1));
  ::_exit(0);
}

// Why the source gave no first frame, as far as it can be told on Linux.
std::string no_frame_line(const Options& o) {
  // ec keeps is_regular_file from throwing on a path it cannot inspect.
  std::string why;
  std::error_code ec;
  if (o.video)
    why = "the video " + *o.video + " cannot be read";
  else if (o.camera_shm)
    why = "nothing was written to " + *o.camera_shm;
  else if (o.camera.starts_with("/dev/video"))
    why = o.camera + " busy in another program? no permission on " + o.camera +
          "? the user not in the video group?";
  else if (std::filesystem::is_regular_file(o.camera, ec))
    why = "the video " + o.camera + " cannot be read";
  else
    why = o.camera + " is neither a /dev/video device nor a video file: --list shows the cameras";
  return "camera did not give a frame (" + why + ")";
}

// Why the engine does not open `camera` (none found, or the virtual
// camera's own device, whose pictures are the engine's output), or nullopt.
std::optional<std::string> camera_refusal(const std::string& camera) {
  // An empty camera means --camera was absent and default_camera found none.
  if (camera.empty())
    return "no camera found (no /dev/video device that captures pictures, the engine's own "
           "Tarvin Camera left out): --camera names a camera or a video file";
  // A device whose capabilities cannot be queried is not refused here.
  if (camera.starts_with("/dev/video"))
    if (const auto cap = v4l2::query(camera); cap && own_output(*cap))
      return camera + " is Tarvin Camera, the engine's own output: --list shows the cameras";
  return std::nullopt;
}

}  // namespace

lv::cli::Parser make_parser(const std::string& proto_dir) {
  using lv::cli::Type;
  lv::cli::Parser p("feedhost");
  // No default here: the devices are looked at only when --camera is not given.
  p.add(lv::cli::option("--camera", Type::Str, std::nullopt,
                        "camera device (see --list) or video file, e.g. /dev/video2"));
  // The default logo lies beside the executable, where feedhost_logos can write it.
  p.add(lv::cli::option("--logo", Type::Str, live::path_join(proto_dir, "lumivarn_logo.png"), ""));
  p.add(lv::cli::flag("--list", "list cameras and exit"));
  p.add(lv::cli::option("--web", Type::Int, "8090",
                        "also serve the result at http://127.0.0.1:PORT (0 = off)"));
  p.add(lv::cli::flag("--no-window", "no OpenCV window (watch the web page instead)"));
  p.add(lv::cli::option(
      "--shm", Type::Str, std::nullopt,
      "also write the clean result to this memory-mapped file (the application's camera)"));
  p.add(lv::cli::option(
      "--camera-shm", Type::Str, std::nullopt,
      "camera frames from this memory-mapped file (the application captures them)"));
  auto fps =
      lv::cli::option("--fps", Type::Int, "30", "60: every frame of a 60 fps camera printed");
  fps.choices = {"30", "60"};
  p.add(fps);
  p.add(lv::cli::option("--video", Type::Str, std::nullopt,
                        "test: a file played at its own frame rate instead of the camera"));
  p.add(lv::cli::option("--headless", Type::Float, "0",
                        "test: no window, run this many seconds, print stats"));
  p.add(
      lv::cli::option("--save", Type::Str, std::nullopt,
                      "with --headless: write source.mp4 + result.mp4 of the run to this folder"));
  p.add(lv::cli::flag("--minute-stats", "with --headless: a JSON line of stats every minute"));
  auto prompts = lv::cli::option("--prompts", Type::Str, "moves", "auto-record prompt set");
  prompts.choices = {"moves", "turn"};
  p.add(prompts);
  p.add(lv::cli::option(
      "--auto-record", Type::Float, "0",
      "record this many seconds after the logo is placed, with on-screen prompts, then quit"));
  return p;
}

Options read_options(const lv::cli::Args& a) {
  Options o;
  // An option left unset becomes nullopt rather than a string.
  auto path = [&](const char* dest) -> std::optional<std::string> {
    if (a.is_none(dest)) return std::nullopt;
    return a.str(dest);
  };
  // Empty when no camera was found.
  o.camera = a.is_none("camera") ? default_camera().value_or("") : a.str("camera");
  o.logo = a.str("logo");
  o.list = a.flag("list");
  o.web = a.integer("web");
  o.no_window = a.flag("no_window");
  o.shm = path("shm");
  o.camera_shm = path("camera_shm");
  o.fps = static_cast<int>(a.integer("fps"));
  o.video = path("video");
  o.headless = a.number("headless");
  o.save = path("save");
  o.minute_stats = a.flag("minute_stats");
  o.prompts = a.str("prompts");
  o.auto_record = a.number("auto_record");
  return o;
}

int run(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  // What is read once at start; a bad value ends the engine here.
  live::load_settings();
  feedstamp::settings();
  load_settings();
  double test_slow_s = 0;
  {
    // Milliseconds in the environment become seconds: "250" gives a 0.25 s sleep per analysed
    // frame.
    const std::string text = lv::env::str("LIVE_TEST_SLOW_MS", "0");
    const auto ms = pyfmt::parse_float(text);
    if (!ms || !std::isfinite(*ms) || *ms < 0) {
      std::cerr << "LIVE_TEST_SLOW_MS: not a number of milliseconds >= 0: " << text << std::endl;
      return 1;
    }
    test_slow_s = *ms / 1000;
  }

  const std::string proto_dir = live::executable_dir();
  Options args;
  try {
    // The program name is dropped, and the min keeps the range valid when argc is 0.
    std::vector<std::string> argv_s(argv + std::min(argc, 1), argv + argc);
    args = read_options(make_parser(proto_dir).parse_or_throw(argv_s));
  } catch (const lv::cli::Exit& e) {
    std::cout << e.out << std::flush;
    std::cerr << e.err << std::flush;
    return e.code;
  }
  if (args.list) {
    list_cameras();
    return 0;
  }
  if (lv::env::get("LIVE_WATCH_PARENT").value_or("") == "1")
    std::thread(watch_parent, ::getppid()).detach();

  Engine* running = nullptr;
  bool started = false;
  try {
    const std::string n_text = lv::env::str("LIVE_CV_THREADS", "0");
    const auto n = pyfmt::parse_int(n_text);
    // The range check comes before any narrowing to int. 0 leaves OpenCV's thread count as it is.
    if (!n || *n < INT32_MIN || *n > INT32_MAX)
      throw std::invalid_argument("LIVE_CV_THREADS: not an integer: " + n_text);
    if (*n != 0) cv::setNumThreads(process::capped_threads(*n));

    // A window is needed unless --no-window or --headless is given.
    if (!args.no_window && args.headless == 0 &&
        !window_display(lv::env::get("QT_QPA_PLATFORM"), lv::env::get("DISPLAY"),
                        lv::env::get("WAYLAND_DISPLAY"))) {
      std::cerr << "no display to show the window on: --no-window runs without the window"
                << std::endl;
      return 1;
    }

    // 30 fps is kept unless open_video reports the file's rate.
    double video_fps = 30;
    std::unique_ptr<FrameSource> source;
    if (args.video) {
      source = open_video(*args.video, &video_fps);
    } else if (args.camera_shm) {
      source = open_frame_file(*args.camera_shm);
    } else {
      if (const auto why = camera_refusal(args.camera)) {
        std::cout << *why << std::endl;
        return 1;
      }
      source = open_camera(args.camera, args.fps);
    }

    // A source that gives no frame at once is read again every 100 ms for up to 5 s, stopping
    // early once it refuses.
    auto [ok, first] = source->read();
    const double deadline = now() + 5.0;
    while (!ok && now() < deadline && source->refusal().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::tie(ok, first) = source->read();
    }
    // A refusal is thrown so the catch below reports that the engine did not start.
    if (const std::string why = source->refusal(); !ok && !why.empty()) {
      source->release();
      throw std::runtime_error(why);
    }
    if (!ok) {
      std::cout << no_frame_line(args) << std::endl;
      source->release();
      return 1;
    }
    if (const auto refusal = live::frame_size_refusal(first.cols, first.rows)) {
      source->release();
      throw std::runtime_error(*refusal);
    }
    // The engine works at the capped size, not necessarily the camera's own size.
    const cv::Size size = capped_size(first.size());
    std::cout << (args.video ? "video " + *args.video : "camera " + args.camera) << ": "
              << size.width << "x" << size.height << std::endl;

    auto engine = std::make_unique<Engine>(args, std::move(source), size, video_fps, test_slow_s);
    engine->test_fail = lv::env::str("LIVE_TEST_FAIL", "");
    // The port is taken before the stage threads start: a port in use ends
    // the start while the engine can still be torn down.
    if (args.web != 0) {
      engine->web = std::make_unique<LiveWebServer>(static_cast<int>(args.web));
      engine->web->set_blackbox(engine->blackbox);
      engine->web->set_control(engine->control_table());
    }
    // From here the stage threads use the engine until the process ends.
    running = engine.release();
    running->start_threads();
    started = true;
    if (args.web != 0)
      std::cout << "live result: http://127.0.0.1:" << args.web
                << "  (for OBS, clean 1080p: http://127.0.0.1:" << args.web << "/obs)" << std::endl;
    // g_engine is set only after the threads start, so an earlier SIGINT or SIGTERM keeps its
    // default action.
    g_engine = running;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal ends the run as SIGTERM does (recordings closed),
    // unless the engine was started to outlive it (nohup).
    struct sigaction hup {};
    // SIGHUP is taken over only when it is not already ignored.
    if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN)
      ::sigaction(SIGHUP, &sa, nullptr);
    // The test failure is thrown after the start, so it goes through the running engine's fail
    // path.
    if (running->test_fail == "main") throw std::runtime_error("made to fail (test)");
    if (args.headless != 0)
      running->headless();
    else
      running->main_loop();
    // The stage threads still run: the process ends without tearing them down.
    return running->failed() ? 1 : 0;
  } catch (const std::exception& e) {
    // started marks whether the stage threads exist, which decides how the error is reported.
    if (!started) {
      std::cerr << "engine did not start: " << e.what() << std::endl;
      return 1;
    }
    // A fault of the running engine: one line, and no other after a stage's.
    running->fail("engine stopped: ", e.what());
    return 1;
  }
}

}  // namespace lv::feedhost::driver
