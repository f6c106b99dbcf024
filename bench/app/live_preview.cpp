// The window's preview against the engine's preview pictures: distinct
// pictures the page draws in its WebKit view / pictures the engine made for
// it (goal: at least 0.95 with the real engine). Both are counted by sequence
// number: the engine numbers each preview picture, the page draws one only
// when its number is above the last drawn. The application runs under Xvfb on
// a private PipeWire, its camera a 1920 x 1080 30 fps synthetic person clip;
// the whole set-up (display, WebKit, application, engine, camera service) is
// pinned to two of the process's processors with one thread spinning on
// them. Engines: the real `feedhost` with the stand-in models, and the
// stand-in engine; they take turns, three runs each, 10 s counted a run.
// LV_BENCH_BASE_APP=<another lumivarn-live> adds that build against both
// engines, interleaved with this one, for a before/after under the same load.
// Not a test: figures depend on the machine.
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "bench/spread.hpp"
#include "bench/standin_clip.hpp"
#include "tests/live/live_session.hpp"
#include "tests/testing/test_dir.hpp"

using namespace std::chrono_literals;
using lv::pyjson::Value;
namespace fs = std::filesystem;

namespace {

// Records the number of every picture the preview canvas draws: the number
// the page reads from a reply's first 8 bytes follows that reply's bytes into
// the Blob, the bitmap decoded from it and the draw.
constexpr const char* kHooks = R"JS(
  window.__seqs = [];
  window.__maxSeq = 0;
  window.__got = [];
  const bufSeq = new WeakMap(), blobSeq = new WeakMap(), picSeq = new WeakMap();
  const get64 = DataView.prototype.getBigUint64;
  DataView.prototype.getBigUint64 = function (...a) {
    const v = get64.apply(this, a);
    if (a[0] === 0 && this.byteOffset === 0) {
      const n = Number(v);
      bufSeq.set(this.buffer, n);
      window.__got.push(n);
      if (n > window.__maxSeq) window.__maxSeq = n;
    }
    return v;
  };
  const B = window.Blob;
  window.Blob = class extends B {
    constructor(parts, o) {
      super(parts, o);
      const p = parts && parts[0];
      if (p && p.buffer && bufSeq.has(p.buffer)) blobSeq.set(this, bufSeq.get(p.buffer));
    }
  };
  const decode = window.createImageBitmap;
  window.createImageBitmap = function (b, ...r) {
    return decode.call(this, b, ...r).then((pic) => {
      if (blobSeq.has(b)) picSeq.set(pic, blobSeq.get(b));
      return pic;
    });
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (pic, ...a) {
    if (this.canvas && this.canvas.id === 'preview' && picSeq.has(pic))
      window.__seqs.push(picSeq.get(pic));
    return draw.call(this, pic, ...a);
  };)JS";

struct Run {
  double ratio = 0;       // distinct drawn / engine preview pictures
  double drawn_fps = 0;   // distinct pictures drawn per second
  double made_fps = 0;    // preview pictures the engine made per second
  double got = 0;         // distinct pictures that reached the page / made
  double shown_fps = -1;  // the engine's own shown rate at the end
};

std::optional<Run> measure(const fs::path& dir, const std::string& app, const std::string& engine,
                           const fs::path& clip) {
  lv::testing::LiveWorld world(
      dir, engine, LV_CAMERA_SERVICE,
      lv::testing::LiveWorldOptions{.setup_done = true, .camera_video = clip.string()});
  lv::testing::DriverProcess driver(world.env("en"));
  lv::testing::WebDriver wd(driver.port());
  if (!lv::testing::wait_for([&] { return wd.up(); }, 30s)) {
    std::fprintf(stderr, "WebKitWebDriver did not start\n");
    return std::nullopt;
  }
  wd.start(app);
  if (!lv::testing::wait_for(
          [&] { return wd.run("return !document.getElementById('preview').hidden").as_bool(); },
          90s)) {
    std::fprintf(stderr, "no preview\n");
    wd.stop();
    return std::nullopt;
  }
  std::this_thread::sleep_for(3s);  // settle
  wd.run(kHooks);
  std::this_thread::sleep_for(1s);  // the hooks have numbers to start from
  const Value start = wd.run("return [window.__seqs.length, window.__maxSeq, window.__got.length]");
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const Value end = wd.run("return [window.__seqs, window.__maxSeq, window.__got]");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Value shown = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
      window.__LV__.invoke('state').then((s) => done(s.engine.shown_fps), () => done(null));)JS");
  wd.stop();

  const size_t from = static_cast<size_t>(start.as_array()[0].as_double());
  const double s0 = start.as_array()[1].as_double(), s1 = end.as_array()[1].as_double();
  const auto& seqs = end.as_array()[0].as_array();
  std::set<double> drawn;
  for (size_t i = from; i < seqs.size(); ++i) {
    const double s = seqs[i].as_double();
    if (s > s0 && s <= s1) drawn.insert(s);
  }
  std::set<double> got;
  const auto& gots = end.as_array()[2].as_array();
  for (size_t i = static_cast<size_t>(start.as_array()[2].as_double()); i < gots.size(); ++i) {
    const double s = gots[i].as_double();
    if (s > s0 && s <= s1) got.insert(s);
  }
  Run r;
  if (s1 > s0) r.ratio = double(drawn.size()) / (s1 - s0);
  if (s1 > s0) r.got = double(got.size()) / (s1 - s0);
  r.drawn_fps = double(drawn.size()) / secs;
  r.made_fps = (s1 - s0) / secs;
  if (shown.is_number()) r.shown_fps = shown.as_double();
  return r;
}

}  // namespace

int main() {
  const auto dir = lv::testing::fresh_test_dir("lv_live_bench");
  const fs::path clip = lv::bench::standin_models_and_clip(dir, LV_STANDIN_DIR);

  // Pinned before anything starts, so every process of the set-up inherits it.
  const std::vector<int> allowed = lv::bench::allowed_cpus();
  std::string pinned = "all";
  if (allowed.size() >= 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(allowed[0], &two);
    CPU_SET(allowed[1], &two);
    sched_setaffinity(0, sizeof two, &two);
    pinned = std::to_string(allowed[0]) + "," + std::to_string(allowed[1]);
  }
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  std::printf(
      "window preview, camera 1920 x 1080 at 30 fps, whole set-up pinned to cpus %s of %zu "
      "allowed with one spinning thread; %s\n",
      pinned.c_str(), allowed.size(), lv::bench::machine().c_str());
  struct Setting {
    std::string name;
    std::string app;
    std::string engine;
    bool goal;
    std::vector<double> ratio, drawn, made, shown;
  };
  std::vector<Setting> settings = {
      {"real engine", LV_LUMIVARN_LIVE, LV_FEEDHOST_EXE, true, {}, {}, {}, {}},
      {"stand-in engine", LV_LUMIVARN_LIVE, LV_STANDIN_ENGINE, false, {}, {}, {}, {}}};
  if (const char* base = std::getenv("LV_BENCH_BASE_APP"); base && *base) {
    settings.push_back({"real engine, base app", base, LV_FEEDHOST_EXE, false, {}, {}, {}, {}});
    settings.push_back(
        {"stand-in engine, base app", base, LV_STANDIN_ENGINE, false, {}, {}, {}, {}});
    std::printf("base app: %s\n", base);
  }
  for (int run = 0; run < 3; ++run)
    for (size_t i = 0; i < settings.size(); ++i) {
      Setting& st = settings[i];
      const fs::path run_dir = dir / ("run" + std::to_string(run) + "_" + std::to_string(i));
      std::optional<Run> r;
      try {
        r = measure(run_dir, st.app, st.engine, clip);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s run %d: %s\n", st.name.c_str(), run + 1, e.what());
      }
      if (!r) continue;
      st.ratio.push_back(r->ratio);
      st.drawn.push_back(r->drawn_fps);
      st.made.push_back(r->made_fps);
      if (r->shown_fps >= 0) st.shown.push_back(r->shown_fps);
      std::printf(
          "  run %d, %s: drawn/made %.3f (reached the page %.3f), drawn %.1f fps, made %.1f fps, "
          "engine shown %.0f fps; "
          "load %s\n",
          run + 1, st.name.c_str(), r->ratio, r->got, r->drawn_fps, r->made_fps, r->shown_fps,
          lv::bench::load().c_str());
      std::fflush(stdout);
    }
  stop = true;
  spinner.join();
  for (const Setting& st : settings)
    std::printf(
        "%s: distinct drawn / engine preview pictures %s%s; drawn %s fps, made %s fps, engine "
        "shown %s fps\n",
        st.name.c_str(), lv::bench::spread(st.ratio, "%.3f").c_str(),
        !st.goal                              ? ""
        : lv::bench::median(st.ratio) >= 0.95 ? " (goal >= 0.95: met)"
                                              : " (goal >= 0.95: MISSED)",
        lv::bench::spread(st.drawn, "%.1f").c_str(), lv::bench::spread(st.made, "%.1f").c_str(),
        lv::bench::spread(st.shown, "%.0f").c_str());
  std::printf("%s\n", lv::bench::machine().c_str());
  return 0;
}
