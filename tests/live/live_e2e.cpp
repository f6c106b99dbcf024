// lumivarn-live end to end under Xvfb: a first start on an empty home, the
// setup's last steps, the live preview of the described camera through the
// stand-in engine, a setting reaching settings.json and the engine, the
// content security policy, English, and the end of the engine with the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fileio.hpp"
#include "tests/live/live_session.hpp"
#include "tests/testing/test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lv::pyjson::Value;
using lv::testing::wait_for;

const std::string kApp = LV_LUMIVARN_LIVE_EXE;

Value read_json(const fs::path& p) {
  try {
    return lv::pyjson::loads(lv::fileio::read_file(p.string()));
  } catch (const std::exception&) {
    return Value();
  }
}

bool truthy(const Value& v) {
  return v.is_bool() && v.as_bool();
}

TEST(LiveApp, FirstRunSetupPreviewSettingsAndSecurity) {
  const fs::path dir = lv::testing::fresh_test_dir("lv_live_e2e");
  lv::testing::LiveWorld world(dir, LV_LV_STANDIN_ENGINE_EXE, LV_LUMIVARN_CAMERA_SERVICE_EXE);
  pid_t engine_pid = 0;
  {
    lv::testing::DriverProcess driver(world.env("ru"));
    lv::testing::WebDriver wd(driver.port());
    ASSERT_TRUE(wait_for([&] { return wd.up(); }, 20s));
    wd.start(kApp);

    // Empty home, camera allowed, virtual camera connected: step 3.
    ASSERT_TRUE(wait_for(
        [&] {
          return wd
              .run(
                  "return document.querySelector('#s3.cur') !== null && "
                  "!document.getElementById('b3').hidden")
              .as_bool();
        },
        30s))
        << lv::pyjson::dumps(wd.run("return document.body.innerText.slice(0, 400)"));
    EXPECT_EQ(wd.run("return document.documentElement.lang").as_string(), "ru");
    EXPECT_EQ(wd.run("return document.getElementById('toApps').textContent").as_string(), "Дальше");
    EXPECT_FALSE(fs::exists(world.settings_file())) << "nothing is written at start";
    std::ofstream(dir / "setup.png", std::ios::binary) << wd.screenshot();

    wd.click("#toApps");
    EXPECT_TRUE(wd.run("return !document.getElementById('b4').hidden").as_bool());
    wd.click("#finish");
    ASSERT_TRUE(wait_for(
        [&] {
          return wd.run("return document.getElementById('main').classList.contains('on')")
              .as_bool();
        },
        10s));
    ASSERT_TRUE(wait_for(
        [&] {
          return truthy(read_json(world.settings_file()).find("setup_done")
                            ? *read_json(world.settings_file()).find("setup_done")
                            : Value());
        },
        5s));

    // The preview shows the printed clip: a canvas with a picture, not blank.
    const char* painted = R"JS(
      const c = document.getElementById('preview');
      if (c.hidden || !c.width) return false;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let lo = 255, hi = 0;
      for (let i = 0; i < d.length; i += 4 * 97) { lo = Math.min(lo, d[i + 1]); hi = Math.max(hi, d[i + 1]); }
      return hi - lo > 40;)JS";
    ASSERT_TRUE(wait_for([&] { return wd.run(painted).as_bool(); }, 30s))
        << lv::pyjson::dumps(wd.run_async(R"JS(const done = arguments[arguments.length - 1];
              window.__LV__.invoke('state').then(done, (e) => done(String(e)));)JS"))
        << lv::pyjson::dumps(
               wd.run("const c = document.getElementById('preview'); return [c.hidden, c.width, "
                      "document.getElementById('previewWait').textContent]"));
    EXPECT_EQ(wd.run("return document.getElementById('airText').textContent").as_string(),
              "Tarvin Camera в эфире");

    // The size slider: stored in settings.json, and the engine reports it.
    wd.run(R"JS(const r = document.getElementById('sizeRange');
                r.value = '120'; r.dispatchEvent(new Event('change'));)JS");
    ASSERT_TRUE(wait_for(
        [&] {
          const Value s = read_json(world.settings_file());
          const Value* size = s.find("size");
          return size && size->is_number() && std::abs(size->as_double() - 1.2) < 1e-9;
        },
        5s));
    ASSERT_TRUE(wait_for(
        [&] {
          const Value st = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
              window.__LV__.invoke('state').then((s) => done(s.engine.size), (e) => done(String(e)));)JS");
          return st.is_number() && std::abs(st.as_double() - 1.2) < 1e-9;
        },
        10s));
    EXPECT_EQ(wd.run("return document.getElementById('sizeName').textContent").as_string(),
              "120% · Авто");

    // Only the page's own scripts run: an injected inline script is refused.
    const Value blocked = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
        let refused = false;
        document.addEventListener('securitypolicyviolation', () => { refused = true; });
        const s = document.createElement('script');
        s.textContent = 'window.__injected = 1';
        document.body.appendChild(s);
        setTimeout(() => done([window.__injected === undefined, refused]), 300);)JS");
    ASSERT_TRUE(blocked.is_array());
    EXPECT_TRUE(truthy(blocked.as_array()[0])) << "inline script ran";
    EXPECT_TRUE(truthy(blocked.as_array()[1])) << "no policy violation reported";
    // Navigations away from the page are refused.
    wd.run("window.location.href = 'https://example.com/'; return 0;");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(wd.run("return location.href").as_string(), "lumivarn://app/index.html");

    const std::string png = wd.screenshot();
    fs::create_directories(LV_BINARY_DIR "/tests/artifacts");
    std::ofstream(LV_BINARY_DIR "/tests/artifacts/live_main.png", std::ios::binary) << png;
    EXPECT_GT(png.size(), 10000u);

    std::ifstream(world.engine_pid_file()) >> engine_pid;
    ASSERT_GT(engine_pid, 0);
    EXPECT_EQ(::kill(engine_pid, 0), 0);
    wd.stop();  // closes the window: the application ends and stops the engine
  }
  EXPECT_TRUE(wait_for([&] { return ::kill(engine_pid, 0) != 0; }, 10s))
      << "the engine outlived the window";

  // LANGUAGE=en: the English page, straight to the main view now.
  {
    lv::testing::DriverProcess driver(world.env("en"));
    lv::testing::WebDriver wd(driver.port());
    ASSERT_TRUE(wait_for([&] { return wd.up(); }, 20s));
    wd.start(kApp);
    ASSERT_TRUE(wait_for(
        [&] {
          return wd.run("return document.getElementById('main').classList.contains('on')")
              .as_bool();
        },
        30s));
    EXPECT_EQ(wd.run("return document.documentElement.lang").as_string(), "en");
    EXPECT_EQ(
        wd.run("return document.querySelector('.mode[data-mode=wear] b').textContent").as_string(),
        "Clothes");
    EXPECT_EQ(wd.run("return document.getElementById('sizeRange').getAttribute('aria-label')")
                  .as_string(),
              "Logo size");
    ASSERT_TRUE(wait_for(
        [&] { return wd.run("return !document.getElementById('preview').hidden").as_bool(); },
        30s));
    std::ofstream(LV_BINARY_DIR "/tests/artifacts/live_main_en.png", std::ios::binary)
        << wd.screenshot();
    wd.stop();
  }
}

}  // namespace

namespace {

// Many logos in the library: every control of the side panel stays within
// reach of an 800-pixel-high window (the panel scrolls or its grid wraps).
TEST(LiveApp, EveryControlReachableWithManyLogos) {
  const fs::path dir = lv::testing::fresh_test_dir("lv_live_many_logos");
  lv::testing::LiveWorldOptions opt;
  opt.setup_done = true;
  lv::testing::LiveWorld world(dir, LV_LV_STANDIN_ENGINE_EXE, LV_LUMIVARN_CAMERA_SERVICE_EXE, opt);
  const fs::path library = world.settings_file().parent_path() / "logos";
  fs::create_directories(library);
  cv::Mat logo(80, 160, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  logo(cv::Rect(10, 10, 140, 60)).setTo(cv::Scalar(230, 120, 40, 255));
  for (int i = 0; i < 8; ++i)
    cv::imwrite((library / ("logo" + std::to_string(i) + ".png")).string(), logo);

  lv::testing::DriverProcess driver(world.env("en"));
  lv::testing::WebDriver wd(driver.port());
  ASSERT_TRUE(wait_for([&] { return wd.up(); }, 20s));
  wd.start(kApp);
  ASSERT_TRUE(wait_for(
      [&] {
        return wd
            .run(
                "return document.getElementById('main').classList.contains('on') && "
                "document.querySelectorAll('#setWear .logo').length >= 9")
            .as_bool();
      },
      30s));
  EXPECT_EQ(wd.run("return innerHeight").as_int(), 800);
  // Each control, brought into view as a user scrolls to it, lies whole inside the window.
  const Value out = wd.run(R"JS(
    const bad = [];
    for (const id of ['logoSwitch', 'wallSwitch', 'tint', 'sizeRange', 'side', 'height', 'plate', 'camera']) {
      const el = document.getElementById(id);
      el.scrollIntoView({block: 'nearest'});
      const r = el.getBoundingClientRect();
      if (r.height < 10 || r.top < 0 || r.bottom > innerHeight) bad.push(id + ' ' + r.top + '..' + r.bottom);
    }
    // Nothing is squeezed to fit: the boxes keep their own height.
    const cam = document.getElementById('camera').getBoundingClientRect();
    if (cam.height < 40) bad.push('camera ' + cam.height + ' px high');
    for (const box of document.querySelectorAll('.panel > .mode, .panel > .msets:not([hidden])'))
      if (box.scrollHeight > box.clientHeight + 1) bad.push(box.className + ' squeezed');
    return bad.join(', ');)JS");
  EXPECT_EQ(out.as_string(), "");
  fs::create_directories(LV_BINARY_DIR "/tests/artifacts");
  std::ofstream(LV_BINARY_DIR "/tests/artifacts/live_many_logos.png", std::ios::binary)
      << wd.screenshot();
  wd.stop();
}

}  // namespace
