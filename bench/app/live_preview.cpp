// Preview frames drawn per second in the window's WebKit view against the
// engine's preview rate (goal: at least 0.95). The application runs under
// Xvfb with the stand-in engine on a 30 fps test-pattern camera; the page's
// canvas draws are counted for 10 s while the engine counts its frames.
// Not a test: figures depend on the machine.
#include <cstdio>
#include <thread>

#include "tests/live/live_session.hpp"
#include "tests/testing/test_dir.hpp"

using namespace std::chrono_literals;
using lv::pyjson::Value;

namespace {

double engine_frames(lv::testing::WebDriver& wd) {
  const Value v = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
      window.__LV__.invoke('state').then((s) => done(s.engine.frames || 0), () => done(0));)JS");
  return v.is_number() ? v.as_double() : 0;
}

}  // namespace

int main() {
  const auto dir = lv::testing::fresh_test_dir("lv_live_bench");
  lv::testing::LiveWorld world(dir, LV_STANDIN_ENGINE, LV_CAMERA_SERVICE,
                               lv::testing::LiveWorldOptions{.pattern_camera = true, .setup_done = true});
  lv::testing::DriverProcess driver(world.env("en"));
  lv::testing::WebDriver wd(driver.port());
  if (!lv::testing::wait_for([&] { return wd.up(); }, 20s)) {
    std::fprintf(stderr, "WebKitWebDriver did not start\n");
    return 1;
  }
  wd.start(LV_LUMIVARN_LIVE);
  if (!lv::testing::wait_for(
          [&] { return wd.run("return !document.getElementById('preview').hidden").as_bool(); },
          60s)) {
    std::fprintf(stderr, "no preview\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);  // settle
  wd.run(R"JS(window.__draws = 0;
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (...a) {
        window.__draws++;
        return draw.apply(this, a);
      };)JS");
  const double e0 = engine_frames(wd);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const double drawn = wd.run("return window.__draws").as_double();
  const double e1 = engine_frames(wd);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double page_fps = drawn / secs;
  const double engine_fps = (e1 - e0) / secs;
  std::printf(
      "preview drawn in WebKit: %.1f fps, engine preview: %.1f fps, ratio %.3f (goal >= 0.95)\n",
      page_fps, engine_fps, engine_fps > 0 ? page_fps / engine_fps : 0.0);
  wd.stop();
  return 0;
}
