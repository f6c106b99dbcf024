// Big logos through the window: the real engine (stand-in models) on a
// 1920 x 1080 30 fps synthetic person clip, the application under Xvfb
// driven by WebKitWebDriver, the whole set-up pinned to four of the process's
// processors. Each run starts the window twice, interleaved: with an empty
// library, where a 6 MB 4000 x 3000 JPEG and a 26 MB 8192 x 8192 JPEG are
// then picked through the file input; and with a library of two such 26 MB
// pictures (one in use) and three small logos.
// Per add: the preview's frames per second counted where the page draws them
// (lowest whole second and overall), the longest `state` round trip timed
// from the page, and the time from the pick until the tile is highlighted
// while the settings and the engine's status name the picture. Per start: the
// time until the main view shows a live preview, and the resident memory of
// the application and its WebKit process (peak, VmHWM).
// Not a test: figures depend on the machine.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <thread>

#include "bench/spread.hpp"
#include "bench/standin_clip.hpp"
#include "support/fileio.hpp"
#include "tests/live/live_session.hpp"
#include "tests/testing/test_dir.hpp"

using namespace std::chrono_literals;
using lv::pyjson::Value;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A photo-like picture: smooth shapes under sensor-like noise, encoded at the
// JPEG quality that brings it closest to `target` bytes.
std::string photo_jpeg(int w, int h, size_t target) {
  cv::RNG rng(w * 31 + h);
  cv::Mat small(12, 16, CV_8UC3);
  rng.fill(small, cv::RNG::UNIFORM, 0, 255);
  cv::Mat m;
  cv::resize(small, m, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  cv::Mat noise(h, w, CV_8UC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 22);
  m += noise;
  std::vector<unsigned char> best;
  int lo = 40, hi = 100;
  while (lo <= hi) {
    const int q = (lo + hi) / 2;
    std::vector<unsigned char> out;
    cv::imencode(".jpg", m, out, {cv::IMWRITE_JPEG_QUALITY, q});
    const auto gap = [&](const std::vector<unsigned char>& v) {
      return std::abs(static_cast<double>(v.size()) - static_cast<double>(target));
    };
    if (best.empty() || gap(out) < gap(best)) best = out;
    if (out.size() < target)
      lo = q + 1;
    else
      hi = q - 1;
  }
  return std::string(best.begin(), best.end());
}

// Our own descendants by their command name: every process of the set-up is
// one, and other programs of the same name on the machine are not.
std::map<std::string, std::vector<pid_t>> descendants() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string d = e.path().filename().string();
    if (d.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = lv::fileio::read_file((e.path() / "stat").string());
    } catch (const std::exception&) {
      continue;
    }
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    const pid_t pid = std::stoi(d);
    name[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);
  }
  std::map<std::string, std::vector<pid_t>> out;
  for (const auto& [pid, n] : name) {
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == ::getpid()) {
        out[n].push_back(pid);
        break;
      }
  }
  return out;
}

// VmHWM of the first process of that name, in MB; -1 when none runs.
double peak_mb(const std::string& comm) {
  const auto all = descendants();
  const auto it = all.find(comm);
  if (it == all.end()) return -1;
  try {
    const std::string status =
        lv::fileio::read_file("/proc/" + std::to_string(it->second.front()) + "/status");
    const size_t at = status.find("VmHWM:");
    if (at != std::string::npos) return std::atof(status.c_str() + at + 6) / 1024.0;
  } catch (const std::exception&) {
  }
  return -1;
}

// Frames drawn and state round trips, both timed by the page.
constexpr const char* kHooks = R"JS(
  window.__b = { frames: [], states: [], last: null };
  addEventListener('lv-frame', () => window.__b.frames.push(performance.now()));
  (async () => {
    for (;;) {
      const t0 = performance.now();
      window.__b.asking = t0;
      let s = null;
      try {
        s = await window.__LV__.invoke('state');
      } catch (e) {}
      const e = s && s.engine ? s.engine : {};
      window.__b.states.push([t0, performance.now(), Number.isFinite(e.shown_fps) ? e.shown_fps : -1]);
      window.__b.asking = null;
      if (s) window.__b.last = s;
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  return performance.now();)JS";

struct Add {
  double agree_s = -1;       // pick to tile, settings and engine agreeing
  double stored_s = -1;      // pick to the whole file in the library
  double engine_fps = -1;    // the engine's lowest shown rate the state reported meanwhile
  double before_fps = 0;     // frames drawn per second in the 3 s before the pick
  double lowest_fps = 0;     // fewest frames in a whole second of the add
  double mean_fps = 0;       // frames over the add's whole time
  double longest_state = 0;  // the slowest state round trip begun during the add, s
  bool refused = false;      // the page said the picture did not work
};

std::optional<Add> add_picture(lv::testing::WebDriver& wd, const fs::path& file,
                               const std::string& stored) {
  const double pick = wd.run("return performance.now()").as_double();
  wd.send_keys("#file", file.string());
  const std::string check = R"JS(
    const b = window.__b, s = b.last || {};
    const tile = document.querySelector('#setWear .logo.sel');
    const agreed = !!tile && tile.title === arguments[1] && !!s.settings &&
      s.settings.logo === arguments[0] && !!s.engine && s.engine.logo === arguments[0];
    return [agreed, performance.now(), document.getElementById('toast').textContent];)JS";
  const std::string name = file.filename().string();
  const auto give_up = Clock::now() + 180s;
  double agreed_at = -1;
  const auto picked = Clock::now();
  const uintmax_t bytes = fs::file_size(file);
  Add a;
  while (Clock::now() < give_up) {
    std::error_code ec;
    if (a.stored_s < 0 && fs::file_size(stored, ec) == bytes && !ec)
      a.stored_s = std::chrono::duration<double>(Clock::now() - picked).count();
    const Value v = wd.run(check, Value::array({stored, name}));
    const std::string toast = v.as_array()[2].as_string();
    if (toast.find(name) != std::string::npos) a.refused = true;
    if (v.as_array()[0].as_bool()) {
      agreed_at = v.as_array()[1].as_double();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (agreed_at < 0) {
    std::fprintf(stderr, "%s: no agreement in 180 s\n", name.c_str());
    return std::nullopt;
  }
  const Value got = wd.run("return [window.__b.frames, window.__b.states, window.__b.asking]");
  std::vector<int> per_second(static_cast<size_t>((agreed_at - pick) / 1000.0), 0);
  int frames = 0;
  for (const Value& t : got.as_array()[0].as_array()) {
    const double at = t.as_double();
    if (at >= pick - 3000 && at < pick) a.before_fps += 1 / 3.0;
    if (at < pick || at > agreed_at) continue;
    ++frames;
    const size_t sec = static_cast<size_t>((at - pick) / 1000.0);
    if (sec < per_second.size()) ++per_second[sec];
  }
  for (const Value& s : got.as_array()[1].as_array()) {
    const double t0 = s.as_array()[0].as_double(), t1 = s.as_array()[1].as_double();
    if (t1 < pick || t0 > agreed_at) continue;
    a.longest_state = std::max(a.longest_state, (t1 - t0) / 1e3);
    const double shown = s.as_array()[2].as_double();
    if (shown >= 0 && (a.engine_fps < 0 || shown < a.engine_fps)) a.engine_fps = shown;
  }
  if (got.as_array()[2].is_number())
    a.longest_state = std::max(a.longest_state, (agreed_at - got.as_array()[2].as_double()) / 1e3);
  a.agree_s = (agreed_at - pick) / 1e3;
  a.mean_fps = frames / std::max(1e-3, a.agree_s);
  a.lowest_fps =
      per_second.empty() ? a.mean_fps : *std::min_element(per_second.begin(), per_second.end());
  return a;
}

struct Start {
  double live_s = -1;  // start to the main view with a live preview
  double app_mb = -1, web_mb = -1;
  std::vector<Add> adds;
  double app_after_adds_mb = -1, web_after_adds_mb = -1;
};

constexpr const char* kApp = "lumivarn-live";
constexpr const char* kWeb = "WebKitWebProces";  // the name as /proc gives it, 15 characters

std::optional<Start> session(const fs::path& dir, const fs::path& clip,
                             const std::vector<std::pair<std::string, std::string>>& library,
                             const std::string& in_use, const std::vector<fs::path>& picks) {
  lv::testing::LiveWorld world(
      dir, LV_FEEDHOST_EXE, LV_CAMERA_SERVICE,
      lv::testing::LiveWorldOptions{.setup_done = true, .camera_video = clip.string()});
  const fs::path logos = world.settings_file().parent_path() / "logos";
  fs::create_directories(logos);
  for (const auto& [name, bytes] : library)
    lv::fileio::write_atomic((logos / name).string(), bytes);
  if (!in_use.empty())
    lv::fileio::write_atomic(world.settings_file().string(),
                             lv::pyjson::dumps(Value::object(
                                 {{"setup_done", true}, {"logo", (logos / in_use).string()}})));
  // An engine port of its own: other programs on the machine may hold 8090.
  auto env = world.env("en");
  env["LUMIVARN_E2E_PORT"] = std::to_string(lv::testing::free_port());
  lv::testing::DriverProcess driver(env);
  lv::testing::WebDriver wd(driver.port());
  if (!lv::testing::wait_for([&] { return wd.up(); }, 30s)) return std::nullopt;
  Start s;
  const auto t0 = Clock::now();
  wd.start(LV_LUMIVARN_LIVE);
  if (!lv::testing::wait_for(
          [&] {
            return wd
                .run(
                    "return document.getElementById('main').classList.contains('on') && "
                    "!document.getElementById('preview').hidden")
                .as_bool();
          },
          300s)) {
    const Value st = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
      window.__LV__.invoke('state').then((s) => done([s.engine_running, s.error, s.log]),
                                         (e) => done(String(e)));)JS");
    std::fprintf(stderr, "no live preview in 300 s: %s\n", lv::pyjson::dumps(st).c_str());
    wd.stop();
    return std::nullopt;
  }
  s.live_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(5s);  // the tiles and the engine's first seconds
  s.app_mb = peak_mb(kApp);
  s.web_mb = peak_mb(kWeb);
  if (!picks.empty()) {
    wd.run(kHooks);
    std::this_thread::sleep_for(2s);
    for (const fs::path& p : picks) {
      const std::optional<Add> a = add_picture(wd, p, (logos / p.filename()).string());
      if (!a) break;
      s.adds.push_back(*a);
      std::this_thread::sleep_for(3s);
    }
    s.app_after_adds_mb = peak_mb(kApp);
    s.web_after_adds_mb = peak_mb(kWeb);
  }
  wd.stop();
  return s;
}

}  // namespace

int main() {
  const auto dir = lv::testing::fresh_test_dir("lv_live_logos_bench");
  const fs::path clip = lv::bench::standin_models_and_clip(dir, LV_STANDIN_DIR);
  const std::string phone = photo_jpeg(4000, 3000, 6u << 20);
  const std::string poster = photo_jpeg(8192, 8192, 26u << 20);
  const fs::path picks = dir / "picks";
  fs::create_directories(picks);
  const fs::path phone_file = picks / "phone_4000x3000.jpg";
  const fs::path poster_file = picks / "poster_8192x8192.jpg";
  lv::fileio::write_atomic(phone_file.string(), phone);
  lv::fileio::write_atomic(poster_file.string(), poster);
  std::vector<std::pair<std::string, std::string>> library = {{"poster_a.jpg", poster},
                                                              {"poster_b.jpg", poster}};
  for (int i = 0; i < 3; ++i) {
    cv::Mat logo(120, 240, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    logo(cv::Rect(20, 20, 200, 80)).setTo(cv::Scalar(40 * i, 120, 230, 255));
    std::vector<unsigned char> png;
    cv::imencode(".png", logo, png);
    library.push_back({"small" + std::to_string(i) + ".png", std::string(png.begin(), png.end())});
  }

  // Pinned before anything starts, so every process of the set-up inherits it.
  const std::vector<int> allowed = lv::bench::allowed_cpus();
  std::string pinned = "all";
  if (allowed.size() >= 4) {
    cpu_set_t four;
    CPU_ZERO(&four);
    pinned.clear();
    for (int i = 0; i < 4; ++i) {
      CPU_SET(allowed[i], &four);
      pinned += (i ? "," : "") + std::to_string(allowed[i]);
    }
    sched_setaffinity(0, sizeof four, &four);
  }
  std::printf(
      "big logos through the window, real engine, camera 1920 x 1080 at 30 fps, set-up pinned to "
      "cpus %s of %zu allowed; picks %.1f MB and %.1f MB; %s\n",
      pinned.c_str(), allowed.size(), phone.size() / 1048576.0, poster.size() / 1048576.0,
      lv::bench::machine().c_str());
  std::fflush(stdout);

  struct Figures {
    std::vector<double> live, app, web, app_adds, web_adds;
    std::vector<double> agree[2], lowest[2], mean[2], state[2], before[2], stored[2], engine[2];
    int refused[2] = {0, 0};
  } empty, full;
  // LV_BENCH_ONLY=empty or library runs that kind alone, once (a quick look).
  const char* only_env = std::getenv("LV_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  for (int run = 0; run < (only.empty() ? 3 : 1); ++run) {
    for (int which = 0; which < 2; ++which) {
      // The two kinds take turns, each run starting with the other one.
      const bool with_library = (which + run) % 2 == 1;
      if (!only.empty() && only != (with_library ? "library" : "empty")) continue;
      const fs::path run_dir =
          dir / ("run" + std::to_string(run) + (with_library ? "_library" : "_empty"));
      std::optional<Start> s;
      try {
        s = with_library ? session(run_dir, clip, library, "poster_a.jpg", {})
                         : session(run_dir, clip, {}, "", {phone_file, poster_file});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "run %d: %s\n", run + 1, e.what());
      }
      if (!s) continue;
      Figures& f = with_library ? full : empty;
      f.live.push_back(s->live_s);
      f.app.push_back(s->app_mb);
      f.web.push_back(s->web_mb);
      if (s->app_after_adds_mb >= 0) f.app_adds.push_back(s->app_after_adds_mb);
      if (s->web_after_adds_mb >= 0) f.web_adds.push_back(s->web_after_adds_mb);
      std::printf(
          "  run %d, %s library: live preview %.1f s after the start, peak app %.0f MB, "
          "WebKit %.0f MB",
          run + 1, with_library ? "big" : "empty", s->live_s, s->app_mb, s->web_mb);
      for (size_t i = 0; i < s->adds.size(); ++i) {
        const Add& a = s->adds[i];
        f.agree[i].push_back(a.agree_s);
        f.lowest[i].push_back(a.lowest_fps);
        f.mean[i].push_back(a.mean_fps);
        f.state[i].push_back(a.longest_state);
        f.before[i].push_back(a.before_fps);
        f.stored[i].push_back(a.stored_s);
        f.engine[i].push_back(a.engine_fps);
        f.refused[i] += a.refused;
        std::printf(
            "; add %s: stored %.1f s, agreed %.1f s, preview lowest %.0f fps (mean %.1f, %.1f "
            "before the pick; engine shown lowest %.0f), state at most %.2f s%s",
            i ? "26 MB" : "6 MB", a.stored_s, a.agree_s, a.lowest_fps, a.mean_fps, a.before_fps,
            a.engine_fps, a.longest_state, a.refused ? ", a refusal shown" : "");
      }
      if (!s->adds.empty())
        std::printf("; peak after the adds app %.0f MB, WebKit %.0f MB", s->app_after_adds_mb,
                    s->web_after_adds_mb);
      std::printf("; load %s\n", lv::bench::load().c_str());
      std::fflush(stdout);
    }
  }

  const auto goal = [](bool met) { return met ? "met" : "MISSED"; };
  const char* names[2] = {"6 MB 4000 x 3000 JPEG", "26 MB 8192 x 8192 JPEG"};
  const double limits[2] = {5, 10};
  for (int i = 0; i < 2; ++i) {
    std::printf(
        "add of the %s: preview lowest %s fps, mean %s fps (goal >= 10: %s); longest state "
        "%s s (goal <= 1: %s); tile, settings and engine agreeing after %s s (goal <= %.0f: "
        "%s); refusals shown %d; preview before the pick %s fps, engine's own shown rate at "
        "lowest %s fps, file stored after %s s\n",
        names[i], lv::bench::spread(empty.lowest[i], "%.0f").c_str(),
        lv::bench::spread(empty.mean[i], "%.1f").c_str(),
        goal(!empty.lowest[i].empty() && lv::bench::median(empty.lowest[i]) >= 10),
        lv::bench::spread(empty.state[i], "%.2f").c_str(),
        goal(!empty.state[i].empty() && lv::bench::median(empty.state[i]) <= 1),
        lv::bench::spread(empty.agree[i], "%.1f").c_str(), limits[i],
        goal(!empty.agree[i].empty() && lv::bench::median(empty.agree[i]) <= limits[i]),
        empty.refused[i], lv::bench::spread(empty.before[i], "%.1f").c_str(),
        lv::bench::spread(empty.engine[i], "%.0f").c_str(),
        lv::bench::spread(empty.stored[i], "%.1f").c_str());
  }
  const double later = lv::bench::median(full.live) - lv::bench::median(empty.live);
  std::printf(
      "start to live preview: empty library %s s, 2 x 26 MB + 3 small %s s: %+.1f s (goal "
      "<= +5: %s)\n",
      lv::bench::spread(empty.live, "%.1f").c_str(), lv::bench::spread(full.live, "%.1f").c_str(),
      later, goal(!empty.live.empty() && !full.live.empty() && later <= 5));
  const double app_more = lv::bench::median(full.app) - lv::bench::median(empty.app);
  const double web_more = lv::bench::median(full.web) - lv::bench::median(empty.web);
  const double app_adds = lv::bench::median(empty.app_adds) - lv::bench::median(empty.app);
  const double web_adds = lv::bench::median(empty.web_adds) - lv::bench::median(empty.web);
  std::printf(
      "peak memory, empty library: app %s MB, WebKit %s MB; big library: app %s MB (%+.0f), "
      "WebKit %s MB (%+.0f); after the two adds: app %s MB (%+.0f), WebKit %s MB (%+.0f) (goal "
      "<= +300 each: %s)\n",
      lv::bench::spread(empty.app, "%.0f").c_str(), lv::bench::spread(empty.web, "%.0f").c_str(),
      lv::bench::spread(full.app, "%.0f").c_str(), app_more,
      lv::bench::spread(full.web, "%.0f").c_str(), web_more,
      lv::bench::spread(empty.app_adds, "%.0f").c_str(), app_adds,
      lv::bench::spread(empty.web_adds, "%.0f").c_str(), web_adds,
      goal(std::max({app_more, web_more, app_adds, web_adds}) <= 300));
  std::printf("%s\n", lv::bench::machine().c_str());
  return 0;
}
