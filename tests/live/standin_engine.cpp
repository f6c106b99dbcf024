// A stand-in engine for the application's end-to-end tests and benchmark:
// started by the core as <root>/proto/feedhost with the engine's options, it
// reads camera.bin, draws a lime "print" box on every frame, serves the local
// server (status, settings requests, preview) and writes frames.bin. It
// remembers the settings it is sent so that /status reports them back.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <thread>

#include "bridge/framefile/framefile.hpp"
#include "engine/proto/feedhost/web_server.hpp"
#include "support/pyjson.hpp"

namespace {

using lv::pyjson::Value;
using Clock = std::chrono::steady_clock;

std::optional<double> query_number(const std::string& path, const std::string& key) {
  const size_t q = path.find('?');
  if (q == std::string::npos) return std::nullopt;
  // The leading "&" lets the first key match the same "&key=" pattern as later ones: "/size?v=1.2"
  // becomes "&v=1.2", the match is at 0, and the number starts at 0 + 1 + 2 = 3.
  const std::string query = "&" + path.substr(q + 1);
  const size_t at = query.find("&" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  // std::stod throws on text that starts with no number and on a value out of range; both count as
  // no value.
  try {
    return std::stod(query.substr(at + key.size() + 2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// With LUMIVARN_STANDIN_LOGO_GATE=<folder>, a logo request stands for a
// picture the engine is still reading: it writes <folder>/asked and answers
// once <folder>/go exists (at most a minute later).
void hold_logo() {
  // An unset or empty variable skips the wait, so the logo request answers at once.
  const char* gate = std::getenv("LUMIVARN_STANDIN_LOGO_GATE");
  if (!gate || !*gate) return;
  const std::filesystem::path dir(gate);
  std::ofstream(dir / "asked") << "1\n";
  // 600 polls of 100 ms bound the wait to about a minute; after that the request answers even
  // without the go file.
  for (int i = 0; i < 600 && !std::filesystem::exists(dir / "go"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Settings and counters shared by the web server's control handlers and the frame loop in main;
// every read and write of these fields goes under mu.
struct Engine {
  std::mutex mu;
  // Start values, which /status also reports before any request; size, side, height and wall_size
  // change only through the clamped setters in table().
  double size = 1, side = 0, height = 0, wall_size = 0.16;
  bool logo_on = true, wall_on = false, hidden = false;
  // camera_fps is the number of frames read in the last second, written by the frame loop; frames
  // counts every frame read since start.
  int camera_fps = 0;
  uint64_t frames = 0;

  // Builds the /status reply as JSON from the current fields; the other numbers and "plate" are
  // fixed, and shown_fps simply repeats camera_fps.
  std::string status() {
    std::lock_guard lock(mu);
    // The wall rectangle is reported only while wall_on holds; otherwise it is JSON null.
    Value rect = wall_on ? Value::array({0.6, 0.2, wall_size, wall_size}) : Value();
    // "placed" is true only while frames arrived in the past second and the logo is on.
    return lv::pyjson::dumps(Value::object({{"camera_fps", camera_fps},
                                            {"shown_fps", camera_fps},
                                            {"latency_ms", 40},
                                            {"placed", camera_fps > 0 && logo_on},
                                            {"logo_on", logo_on},
                                            {"size", size},
                                            {"side", side},
                                            {"height", height},
                                            {"plate", "none"},
                                            {"blend", 0.1},
                                            {"fab_L", 40.0},
                                            {"busy", 0.1},
                                            {"wall_on", wall_on},
                                            {"wall_size", wall_size},
                                            {"wall_rect", rect},
                                            {"reason", Value()},
                                            {"frames", static_cast<int64_t>(frames)}}));
  }

  // Maps each request name to a handler that takes the request path and returns the reply text;
  // every handler that touches state captures this.
  lv::feedhost::ControlTable table() {
    // Makes a handler that writes the query's v to a double field, clamped to [lo, hi]: for size,
    // v=2 stores 1.5 and v=0.1 stores 0.5; a missing or non-numeric v leaves the field alone and
    // answers "bad value".
    auto set = [this](double Engine::*field, double lo, double hi) {
      return [this, field, lo, hi](const std::string& p) -> std::string {
        const auto v = query_number(p, "v");
        if (!v) return "bad value";
        std::lock_guard lock(mu);
        this->*field = std::min(hi, std::max(lo, *v));
        return "new placement";
      };
    };
    // Makes a handler that sets a bool field to a fixed value and answers with a fixed reply,
    // ignoring the path.
    auto flag = [this](bool Engine::*field, bool on, const char* reply) {
      return [this, field, on, reply](const std::string&) -> std::string {
        std::lock_guard lock(mu);
        this->*field = on;
        return reply;
      };
    };
    // Requests other than these setters, status and health change nothing and only answer with a
    // fixed reply; "logo" first passes through hold_logo.
    return {{"logo_on", flag(&Engine::logo_on, true, "logo on")},
            {"logo_off", flag(&Engine::logo_on, false, "logo off")},
            {"hide_on", flag(&Engine::hidden, true, "hidden")},
            {"hide_off", flag(&Engine::hidden, false, "shown")},
            {"height", set(&Engine::height, -0.2, 0.2)},
            {"plate", [](const std::string&) { return std::string("new placement"); }},
            {"wall_on", flag(&Engine::wall_on, true, "wall placed")},
            {"wall_off", flag(&Engine::wall_on, false, "wall off")},
            {"wall_logo", [](const std::string&) { return std::string("wall placed"); }},
            {"wall_plate", [](const std::string&) { return std::string("wall placed"); }},
            {"wall_size", set(&Engine::wall_size, 0.05, 0.4)},
            {"wall_at", [](const std::string&) { return std::string("wall placed"); }},
            {"replace", [](const std::string&) { return std::string("new placement"); }},
            {"logo",
             [](const std::string&) {
               hold_logo();
               return std::string("new placement");
             }},
            {"tint", [](const std::string&) { return std::string("tinted"); }},
            {"size", set(&Engine::size, 0.5, 1.5)},
            {"side", set(&Engine::side, -0.3, 0.3)},
            {"status", [this](const std::string&) { return status(); }},
            {"health", [](const std::string&) { return std::string("ok"); }}};
  }
};

}  // namespace

// Reads camera frames, marks them, writes them to frames.bin and to the web server in an endless
// loop; it never returns.
int main(int argc, char** argv) {
  std::string camera_shm, shm;
  int port = 8090;
  // Each flag takes the next argument; the bound i + 1 < argc ignores a flag given last without a
  // value, and std::atoi gives 0 for a non-numeric port.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--camera-shm")
      camera_shm = argv[++i];
    else if (a == "--shm")
      shm = argv[++i];
    else if (a == "--web")
      port = std::atoi(argv[++i]);
  }
  if (const char* w = std::getenv("LIVE_WATCH_PARENT"); w && std::string(w) == "1")
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Beside the engine root the program was started from (<root>/proto/feedhost),
  // so each test's pid file stays in that test's own folder.
  const std::filesystem::path root = std::filesystem::path(argv[0]).parent_path().parent_path();
  // An argv[0] of <root>/proto/feedhost gives <root>, so the pid file lands at <root>/standin.pid;
  // this needs argv[0] to hold that path.
  std::ofstream(root / "standin.pid") << ::getpid() << "\n";
  std::printf("stand-in engine on port %d\n", port);
  // stdout to a pipe is fully buffered, so without the flush a reader waiting for this line would
  // not see it.
  std::fflush(stdout);

  // Declared before the server, so it is destroyed after it and the pointer the handlers capture
  // stays valid for the server's whole life.
  Engine engine;
  lv::feedhost::LiveWebServer server(port);
  server.set_control(engine.table());

  lv::framefile::FrameFileReader reader(camera_shm, 0.5);
  // Made on the first frame and made again whenever the frame size changes.
  std::unique_ptr<lv::framefile::FrameFileWriter> writer;
  // Times of the frames read within the last second; its length becomes camera_fps.
  std::deque<Clock::time_point> recent;
  const auto start = Clock::now();
  for (;;) {
    auto [ok, frame] = reader.read();
    // Old times are dropped on every pass, whether a frame was read or not, so camera_fps falls to
    // 0 within a second after frames stop.
    const auto now = Clock::now();
    while (!recent.empty() && now - recent.front() > std::chrono::seconds(1)) recent.pop_front();
    if (ok) {
      recent.push_back(now);
      bool show = true;
      double size = 1;
      {
        std::lock_guard lock(engine.mu);
        // Settings are copied under the lock and the drawing happens outside it, so requests wait
        // only for the copy.
        show = engine.logo_on && !engine.hidden;
        size = engine.size;
        ++engine.frames;
      }
      if (show) {
        // The box is 0.12 of the frame width times size and half as tall, centred horizontally
        // with its top at mid-height: 640 x 480 at size 1 gives w 76 and the rectangle (282, 240,
        // 76, 38).
        const int w = static_cast<int>(frame.cols * 0.12 * size);
        cv::rectangle(frame, cv::Rect(frame.cols / 2 - w / 2, frame.rows / 2, w, w / 2),
                      cv::Scalar(61, 255, 200), cv::FILLED);
      }
      if (!shm.empty()) {
        try {
          // No --shm means no frames.bin; a failed open or write is reported on stderr and the
          // frame still goes to the server.
          if (!writer || writer->W() != frame.cols || writer->H() != frame.rows)
            writer = std::make_unique<lv::framefile::FrameFileWriter>(shm, frame.cols, frame.rows);
          // Frames are stamped with the seconds since the loop started.
          writer->put(frame, std::chrono::duration<double>(now - start).count());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "frames.bin: %s\n", e.what());
        }
      }
      server.put(frame, frame);
    }
    std::lock_guard lock(engine.mu);
    // This lock lasts to the end of the pass and is released before the next read.
    engine.camera_fps = static_cast<int>(recent.size());
  }
}
