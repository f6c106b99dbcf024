// Whether the engine's memory stays flat over a long session: the engine as
// the application runs it (`feedhost --video CLIP --fps 30 --no-window --web
// PORT`, stand-in models, a 10 s 1920 x 1080 30 fps synthetic person clip
// looping), pinned to two processors, with one long-running path at a time:
//
//   plain    the engine alone
//   wall     the wall sticker on
//   swap     a logo, tint or plate change every minute (the renderer swap)
//   preview  a reader polling /frame_small and a /stream client
//   window   lumivarn-live under Xvfb polling frame and state, its own engine
//            beside it (the camera a private PipeWire's, playing the clip)
//
// Prints resident memory, threads and descriptors every minute, then at
// minute 3 and at the end, with the growth per hour. Goal: at most 50 MB from
// minute 3 to minute 30, threads and descriptors flat. Not a test: figures
// depend on the machine.
//
//   bench_soak [--path all|NAME] [--minutes M=30] [--cpus A,B] [--swap-seconds S=60]
//
// `all` (the default) runs the paths in turn, M minutes each; --cpus defaults
// to the first two processors of the affinity.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "bench/standin_clip.hpp"
#include "engine/proto/feedhost/test_client.hpp"
#include "support/process.hpp"
#include "tests/live/live_session.hpp"
#include "tests/testing/test_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace http = lv::feedhost::testing;

namespace {

// One GET on the loopback: the reply's head and body, empty when it failed.
struct Reply {
  std::string head, body;
};

Reply get(int port, const std::string& target, int timeout_s = 10,
          const std::vector<std::string>& headers = {}) {
  Reply r;
  try {
    http::Conn c(port, timeout_s);
    c.send(http::get_request(port, target, headers));
    const std::string all = c.read_all();
    const size_t end = all.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.head = all.substr(0, end);
      r.body = all.substr(end + 4);
    }
  } catch (const std::exception&) {
    // no answer: an empty reply
  }
  return r;
}

struct Sample {
  double rss_mb = -1;
  int threads = -1, fds = -1;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), e; !ec && it != e;
       it.increment(ec))
    ++n;
  if (!ec) s.fds = n;
  return s;
}

// A process whose program is named `name` and whose environment holds `mark`.
std::optional<pid_t> find_process(const std::string& name, const std::string& mark) {
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string id = d.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(d.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name.substr(0, 15)) continue;
    std::ifstream env(d.path() / "environ", std::ios::binary);
    std::stringstream all;
    all << env.rdbuf();
    if (all.str().find(mark) != std::string::npos) return pid_t(std::stoi(id));
  }
  return std::nullopt;
}

struct Watched {
  std::string name;
  pid_t pid = -1;
  int port = -1;                                   // an engine's web port, else -1
  std::string token;                               // the token its web server asks for
  std::vector<std::pair<double, Sample>> samples;  // minutes since the start
  std::optional<double> ring_full;                 // minute the blackbox's ring filled
};

// The blackbox's ring at its default rate: 90 s of 30 analysed pictures. It
// holds pictures, not seconds, so on a busy machine it fills later than 90 s.
constexpr long kRing = 2700;

// Pictures the engine analysed so far (its /health), -1 when unknown.
long analysed(int port, const std::string& token);

// A process's environment variable, empty when unset or unreadable.
std::string environ_value(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string kv; std::getline(in, kv, '\0');)
    if (kv.starts_with(key + "=")) return kv.substr(key.size() + 1);
  return {};
}

// An engine's "--web PORT" from its command line.
int web_port(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--web") return std::atoi(args[i + 1].c_str());
  return -1;
}

std::string args_value(int argc, char** argv, const std::string& key, const std::string& dflt) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == key) return argv[i + 1];
  return dflt;
}

void pin(const std::string& cpus) {
  std::vector<int> want;
  std::stringstream ss(cpus);
  for (std::string c; std::getline(ss, c, ',');) want.push_back(std::atoi(c.c_str()));
  if (want.empty()) {
    const std::vector<int> allowed = lv::bench::allowed_cpus();
    want.assign(allowed.begin(), allowed.begin() + std::min<std::ptrdiff_t>(2, allowed.size()));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : want) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

std::string cpu_list() {
  std::string out;
  for (int c : lv::bench::allowed_cpus()) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// One path's run in `dir`; 0 when every figure could be taken.
int soak(const std::string& path, double minutes, int swap_s, const fs::path& dir,
         const fs::path& clip) {
  fs::create_directories(dir);
  ::setenv("LIVE_DATA", (dir / "runs").c_str(), 1);
  std::printf("soak, path %s, %.1f minutes, pinned to cpus %s; %s\n", path.c_str(), minutes,
              cpu_list().c_str(), lv::bench::machine().c_str());
  std::fflush(stdout);

  std::vector<Watched> watched;
  lv::process::Child engine;
  std::optional<lv::testing::LiveWorld> world;
  std::optional<lv::testing::DriverProcess> driver;
  std::optional<lv::testing::WebDriver> wd;
  const int port = lv::testing::free_port();
  const std::string proto = fs::path(LV_FEEDHOST_EXE).parent_path().string();

  if (path == "window") {
    world.emplace(dir / "app", LV_FEEDHOST_EXE, LV_CAMERA_SERVICE,
                  lv::testing::LiveWorldOptions{.setup_done = true, .camera_video = clip.string()});
    driver.emplace(world->env("en"));
    wd.emplace(driver->port());
    if (!lv::testing::wait_for([&] { return wd->up(); }, 30s)) {
      std::fprintf(stderr, "WebKitWebDriver did not start\n");
      return 1;
    }
    wd->start(LV_LUMIVARN_LIVE);
    if (!lv::testing::wait_for(
            [&] { return wd->run("return !document.getElementById('preview').hidden").as_bool(); },
            120s)) {
      std::fprintf(stderr, "the window shows no preview\n");
      return 1;
    }
    const std::string mark = "LUMIVARN_ROOT=" + (dir / "app/root").string();
    std::optional<pid_t> app, eng;
    lv::testing::wait_for(
        [&] {
          app = find_process("lumivarn-live", mark);
          eng = find_process("feedhost", mark);
          return app && eng;
        },
        60s);
    if (!app || !eng) {
      std::fprintf(stderr, "cannot find the application's processes\n");
      return 1;
    }
    watched.push_back({"application", *app, -1, {}, {}, {}});
    // The application's engine asks for the application's token.
    watched.push_back({"engine", *eng, web_port(*eng), environ_value(*eng, "LIVE_TOKEN"), {}, {}});
  } else {
    lv::process::Options eo;
    eo.argv = {LV_FEEDHOST_EXE, "--video", clip.string(),       "--fps", "30",
               "--no-window",   "--web",   std::to_string(port)};
    eo.out = lv::process::Stdio::Null;
    engine = lv::process::spawn(eo);
    if (!lv::testing::wait_for(
            [&] { return get(port, "/status", 2).body.find("\"placed\"") != std::string::npos; },
            120s)) {
      std::fprintf(stderr, "the engine did not answer /status\n");
      return 1;
    }
    watched.push_back({"engine", engine.pid(), port, {}, {}, {}});
  }

  // The path's clients.
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  std::atomic<long> polled{0}, streamed{0}, swaps{0};
  if (path == "wall") std::printf("wall_on: %s\n", get(port, "/wall_on").body.c_str());
  if (path == "swap")
    clients.emplace_back([&] {
      const std::vector<std::string> changes = {"/logo?path=" + proto + "/tarvin_logo.png",
                                                "/tint?v=white",
                                                "/plate?v=white",
                                                "/tint?v=black",
                                                "/plate?v=none",
                                                "/logo?path=" + proto + "/lumivarn_logo.png",
                                                "/tint?v=original"};
      for (size_t i = 0; !stop; ++i) {
        for (int s = 0; s < swap_s * 10 && !stop; ++s) std::this_thread::sleep_for(100ms);
        if (stop) break;
        const Reply r = get(port, changes[i % changes.size()], 30);
        if (r.body.empty())
          std::fprintf(stderr, "%s: no answer\n", changes[i % changes.size()].c_str());
        swaps++;
      }
    });
  if (path == "preview") {
    clients.emplace_back([&] {  // the application's preview reader
      long after = -1;
      while (!stop) {
        const Reply r = get(port, "/frame_small?after=" + std::to_string(after), 5);
        const size_t at = r.head.find("X-Seq: ");
        if (at != std::string::npos) after = std::atol(r.head.c_str() + at + 7);
        if (!r.body.empty()) polled++;
        if (r.head.empty()) std::this_thread::sleep_for(100ms);
      }
    });
    clients.emplace_back([&] {  // one viewer of the display stream, reconnecting
      while (!stop) {
        try {
          http::Conn c(port, 5);
          c.send(http::get_request(port, "/stream"));
          for (std::string got; !stop && !(got = c.read_some()).empty();)
            streamed += long(got.size());
        } catch (const std::exception&) {
          // the engine is busy or gone: try again
        }
        if (!stop) std::this_thread::sleep_for(1s);
      }
    });
  }

  // Samples every 10 s, a line a minute.
  const auto t0 = Clock::now();
  auto elapsed_min = [&] { return std::chrono::duration<double>(Clock::now() - t0).count() / 60; };
  double next_line = 1;
  bool lost = false;
  while (!lost && elapsed_min() < minutes) {
    std::this_thread::sleep_for(10s);
    const double m = elapsed_min();
    for (Watched& w : watched) {
      const Sample s = sample(w.pid);
      if (s.rss_mb < 0) {
        std::fprintf(stderr, "%s (pid %d) ended at minute %.1f\n", w.name.c_str(), w.pid, m);
        lost = true;
      }
      w.samples.emplace_back(m, s);
      if (w.port > 0 && !w.ring_full && analysed(w.port, w.token) >= kRing) w.ring_full = m;
    }
    if (m >= next_line) {
      next_line += 1;
      std::printf("minute %5.1f:", m);
      for (const Watched& w : watched) {
        const Sample& s = w.samples.back().second;
        std::printf("  %s %.1f MB, %d threads, %d fds;", w.name.c_str(), s.rss_mb, s.threads,
                    s.fds);
      }
      if (path == "preview")
        std::printf("  %ld pictures polled, %ld bytes streamed;", polled.load(), streamed.load());
      if (path == "swap") std::printf("  %ld swaps;", swaps.load());
      std::printf("  load %s\n", lv::bench::load().c_str());
      std::fflush(stdout);
    }
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  if (wd) wd->stop();
  if (engine.running()) {
    engine.kill(SIGTERM);
    engine.wait();
  }

  // The figures: from minute 3 (or half the run when shorter) to the end.
  const double mark = std::min(3.0, minutes / 2);
  int status = 0;
  for (const Watched& w : watched) {
    auto span = [&](double from, const char* what) {
      std::optional<std::pair<double, Sample>> a, b;
      for (const auto& [m, s] : w.samples) {
        if (s.rss_mb < 0) continue;
        if (!a && m >= from) a = {m, s};
        if (a) b = {m, s};
      }
      if (!a || !b || b->first <= a->first) {
        std::printf("%s, path %s, %s: too few samples\n", w.name.c_str(), path.c_str(), what);
        return false;
      }
      // Threads and descriptors come and go with requests: flat means the
      // second half's fewest are no more than the first half's.
      int tmin[2] = {1 << 30, 1 << 30}, fmin[2] = {1 << 30, 1 << 30}, tmax = -1, fmax = -1;
      for (const auto& [m, s] : w.samples) {
        if (s.rss_mb < 0 || m < a->first) continue;
        const int half = m > (a->first + b->first) / 2;
        tmin[half] = std::min(tmin[half], s.threads), fmin[half] = std::min(fmin[half], s.fds);
        tmax = std::max(tmax, s.threads), fmax = std::max(fmax, s.fds);
      }
      const double grew = b->second.rss_mb - a->second.rss_mb;
      const double per_hour = grew / (b->first - a->first) * 60;
      // The goal's 50 MB over 27 minutes, as a rate for spans of other lengths.
      const double allowed = 50.0 / 27.0 * (b->first - a->first);
      // Large frame buffers come and go, so one sample can sit tens of MB
      // off: the medians of the span's first and last 3 minutes beside it.
      const double w3 = std::min(3.0, (b->first - a->first) / 3);
      std::vector<double> first, last;
      for (const auto& [m, s] : w.samples) {
        if (s.rss_mb < 0 || m < a->first) continue;
        if (m <= a->first + w3) first.push_back(s.rss_mb);
        if (m >= b->first - w3) last.push_back(s.rss_mb);
      }
      const double steady = lv::bench::median(last) - lv::bench::median(first);
      std::printf(
          "%s, path %s, %s: RSS %.1f MB at minute %.1f, %.1f MB at minute %.1f: %+.1f MB, "
          "%+.1f MB/h (goal <= %.1f MB over this span: %s); medians of its first and last %.1f "
          "minutes %.1f -> %.1f MB: %+.1f MB, %+.1f MB/h (%s); threads %d .. %d, descriptors "
          "%d .. %d (%s)\n",
          w.name.c_str(), path.c_str(), what, a->second.rss_mb, a->first, b->second.rss_mb,
          b->first, grew, per_hour, allowed, grew <= allowed ? "met" : "MISSED", w3,
          lv::bench::median(first), lv::bench::median(last), steady,
          steady / (b->first - a->first - w3) * 60, steady <= allowed ? "met" : "MISSED",
          std::min(tmin[0], tmin[1]), tmax, std::min(fmin[0], fmin[1]), fmax,
          tmin[1] <= tmin[0] && fmin[1] <= fmin[0] ? "flat" : "NOT flat");
      return true;
    };
    if (!span(mark, mark < 3 ? "from half the run" : "from minute 3")) status = 1;
    if (w.port > 0) {
      if (w.ring_full)
        span(*w.ring_full, "once the blackbox's ring was full");
      else
        std::printf("%s, path %s: the blackbox's ring never filled (%ld of %ld pictures)\n",
                    w.name.c_str(), path.c_str(), analysed(w.port, w.token), kRing);
    }
  }
  std::printf("%s\n", lv::bench::machine().c_str());
  return status;
}

long analysed(int port, const std::string& token) {
  const std::string body =
      get(port, "/health", 5,
          token.empty() ? std::vector<std::string>{}
                        : std::vector<std::string>{"X-Lumivarn-Token: " + token})
          .body;
  const size_t at = body.find("\"analysed\": ");
  return at == std::string::npos ? -1 : std::atol(body.c_str() + at + 12);
}

bool on_path(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::stringstream ss(p ? p : "");
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = args_value(argc, argv, "--path", "all");
  const double minutes =
      std::max(0.5, std::atof(args_value(argc, argv, "--minutes", "30").c_str()));
  const int swap_s = std::max(5, std::atoi(args_value(argc, argv, "--swap-seconds", "60").c_str()));
  const std::vector<std::string> all = {"plain", "wall", "swap", "preview", "window"};
  if (which != "all" && std::find(all.begin(), all.end(), which) == all.end()) {
    std::fprintf(stderr, "--path: all, plain, wall, swap, preview or window\n");
    return 2;
  }
  // Pinned before anything starts: every process of the set-up inherits it.
  pin(args_value(argc, argv, "--cpus", ""));

  const fs::path dir = lv::testing::fresh_test_dir("lv_soak_" + which);
  const fs::path clip = lv::bench::standin_models_and_clip(dir, LV_STANDIN_DIR);

  int status = 0;
  for (const std::string& path : all) {
    if (which != "all" && path != which) continue;
    if (path == "window" && !(on_path("xvfb-run") && on_path("WebKitWebDriver"))) {
      std::printf("path window: skipped (no xvfb-run or WebKitWebDriver)\n");
      continue;
    }
    try {
      status |= soak(path, minutes, swap_s, dir / path, clip);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "path %s: %s\n", path.c_str(), e.what());
      status = 1;
    }
  }
  return status;
}
