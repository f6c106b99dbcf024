// lumivarn-live end to end under Xvfb: a first start on an empty home, the
// setup's last steps, the live preview of the described camera through the
// stand-in engine, a setting reaching settings.json and the engine, the
// content security policy, English, and the end of the engine with the window;
// a second start and a refused picture; a port taken by another program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/testing/fake_engine.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/live/live_session.hpp"
#include "tests/live/own_display.hpp"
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

    // A second start finds the first: one line, and no second engine.
    {
      int first_engine = 0;
      std::ifstream(world.engine_pid_file()) >> first_engine;
      lv::process::Options o;
      o.argv = {kApp};
      o.env = world.env("ru");
      const lv::process::RunResult second = lv::process::run(o);
      EXPECT_EQ(second.status, 0);
      EXPECT_EQ(second.err, "Tarvin уже запущен.\n");
      int engine_now = 0;
      std::ifstream(world.engine_pid_file()) >> engine_now;
      EXPECT_EQ(engine_now, first_engine);
    }

    // A picture the application cannot use: one message naming the file,
    // wrapped inside its box, and nothing left in the library.
    const std::string long_name = "очень-длинное-имя-файла-с-логотипом-бренда-для-проверки.gif";
    wd.run(R"JS(const input = document.getElementById('file');
        const file = new File([new Uint8Array([71, 73, 70, 56, 57, 97, 1, 0, 1, 0])], arguments[0]);
        Object.defineProperty(input, 'files', { value: [file], configurable: true });
        input.dispatchEvent(new Event('change'));)JS",
           Value::array({long_name}));
    ASSERT_TRUE(wait_for(
        [&] {
          return wd.run("return document.getElementById('toast').classList.contains('on')")
              .as_bool();
        },
        5s));
    EXPECT_EQ(wd.run("return document.getElementById('toast').textContent").as_string(),
              long_name + ": Можно использовать только изображения PNG и JPEG.");
    const Value box =
        wd.run(R"JS(const r = document.getElementById('toast').getBoundingClientRect();
        return [r.left >= 0 && r.right <= window.innerWidth, r.height];)JS");
    EXPECT_TRUE(truthy(box.as_array()[0])) << lv::pyjson::dumps(box);
    fs::create_directories(LV_BINARY_DIR "/tests/artifacts");
    std::ofstream(LV_BINARY_DIR "/tests/artifacts/live_logo_refused.png", std::ios::binary)
        << wd.screenshot();
    EXPECT_FALSE(fs::exists(world.settings_file().parent_path() / "logos" /
                            "очень-длинное-имя-файла-с-логотипом-бренда-для-проверки.gif"));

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

// Another program on the engine's port 8090, answering every request with a
// picture of its own: the window says the port is taken, never draws that
// picture, and the program gets no request beyond the core's probe.
TEST(LiveApp, PortTakenByAnotherProgram) {
  const fs::path dir = lv::testing::fresh_test_dir("lv_live_port");
  lv::testing::LiveWorldOptions opt;
  opt.setup_done = true;
  lv::testing::LiveWorld world(dir, LV_LV_STANDIN_ENGINE_EXE, LV_LUMIVARN_CAMERA_SERVICE_EXE, opt);
  std::vector<unsigned char> magenta;
  cv::imencode(".jpg", cv::Mat(270, 480, CV_8UC3, cv::Scalar(255, 0, 255)), magenta);
  const std::string picture(magenta.begin(), magenta.end());
  const lv::app::testing::FakeEngine::Handler answer =
      [&](const lv::app::testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.path.starts_with("/frame_small"))
      return "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nX-Seq: 1\r\n\r\n" + picture;
    return lv::app::testing::FakeEngine::ok(R"({"camera_fps": 30, "placed": true})");
  };
  // The port may be held a while by an engine of another test on this machine.
  std::unique_ptr<lv::app::testing::FakeEngine> other;
  ASSERT_TRUE(wait_for(
      [&] {
        try {
          other = std::make_unique<lv::app::testing::FakeEngine>(answer, 8090);
        } catch (const std::runtime_error&) {
        }
        return other != nullptr;
      },
      120s));

  lv::testing::DriverProcess driver(world.env("en"));
  lv::testing::WebDriver wd(driver.port());
  ASSERT_TRUE(wait_for([&] { return wd.up(); }, 20s));
  wd.start(kApp);
  ASSERT_TRUE(wait_for(
      [&] {
        return wd.run("return document.getElementById('main').classList.contains('on')").as_bool();
      },
      60s))
      << lv::pyjson::dumps(wd.run_async(R"JS(const done = arguments[arguments.length - 1];
              window.__LV__.invoke('state').then((s) => done(s.system), (e) => done(String(e)));)JS"));
  const std::string message =
      "Port 8090 is used by another program. Close it and start Tarvin again.";
  ASSERT_TRUE(wait_for(
      [&] {
        return wd.run("return document.getElementById('previewWait').textContent").as_string() ==
               message;
      },
      60s))
      << lv::pyjson::dumps(wd.run("return document.body.innerText.slice(0, 400)"));
  // A few more seconds of the page asking for pictures.
  std::this_thread::sleep_for(3s);
  const Value st = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
      window.__LV__.invoke('state').then((s) => done([s.error, s.engine]), (e) => done(String(e)));)JS");
  // (The reply's members as a list: WebDriver reads an "error" member as its own.)
  EXPECT_EQ(lv::pyjson::dumps(st), R"(["port_taken", {}])");
  EXPECT_TRUE(wd.run("return document.getElementById('preview').hidden").as_bool());
  EXPECT_TRUE(wd.run("return document.getElementById('air').hidden").as_bool());
  EXPECT_EQ(wd.run("return document.getElementById('previewWait').textContent").as_string(),
            message);
  for (const std::string& path : other->paths()) EXPECT_EQ(path, "/status");
  fs::create_directories(LV_BINARY_DIR "/tests/artifacts");
  std::ofstream(LV_BINARY_DIR "/tests/artifacts/live_port_taken.png", std::ios::binary)
      << wd.screenshot();
  wd.stop();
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

namespace {

// A phone photo added while the engine is still reading it: the state and the
// preview go on answering through the window, and the tile, a small picture
// made by the core, is highlighted once the engine has taken it.
TEST(LiveApp, TheWindowAnswersWhileABigPictureIsAdded) {
  const fs::path dir = lv::testing::fresh_test_dir("lv_live_big_logo");
  lv::testing::LiveWorldOptions opt;
  opt.setup_done = true;
  lv::testing::LiveWorld world(dir, LV_LV_STANDIN_ENGINE_EXE, LV_LUMIVARN_CAMERA_SERVICE_EXE, opt);
  const fs::path gate = dir / "gate";
  fs::create_directories(gate);
  auto env = world.env("en");
  env["LUMIVARN_STANDIN_LOGO_GATE"] = gate.string();
  lv::testing::DriverProcess driver(env);
  lv::testing::WebDriver wd(driver.port());
  ASSERT_TRUE(wait_for([&] { return wd.up(); }, 20s));
  wd.start(kApp);
  ASSERT_TRUE(wait_for(
      [&] { return wd.run("return !document.getElementById('preview').hidden").as_bool(); }, 60s));

  // A noisy 4000 x 3000 JPEG of several megabytes, made in the page and
  // handed to the file input as a user's pick would be.
  const Value size = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
    window.__frames = 0;
    addEventListener('lv-frame', () => window.__frames++);
    const c = document.createElement('canvas');
    c.width = 4000;
    c.height = 3000;
    const ctx = c.getContext('2d');
    const img = ctx.createImageData(c.width, c.height);
    let x = 12345;
    for (let i = 0; i < img.data.length; i += 4) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      img.data[i] = x >>> 24;
      img.data[i + 1] = (x >>> 16) & 255;
      img.data[i + 2] = 128 + ((i >> 12) & 127);
      img.data[i + 3] = 255;
    }
    ctx.putImageData(img, 0, 0);
    c.toBlob((blob) => {
      const t = new DataTransfer();
      t.items.add(new File([blob], 'phone.jpg', { type: 'image/jpeg' }));
      const input = document.getElementById('file');
      input.files = t.files;
      input.dispatchEvent(new Event('change'));
      done(blob.size);
    }, 'image/jpeg', 0.92);)JS");
  EXPECT_GT(size.as_double(), 4e6);
  ASSERT_TRUE(wait_for([&] { return fs::exists(gate / "asked"); }, 60s));

  // The engine holds the picture: the window answers meanwhile.
  const Value st = wd.run_async(R"JS(const done = arguments[arguments.length - 1];
      window.__LV__.invoke('state').then((s) => done(s.engine_running), (e) => done(String(e)));)JS");
  EXPECT_EQ(lv::pyjson::dumps(st), "true");
  const double frames = wd.run("return window.__frames").as_double();
  EXPECT_TRUE(wait_for([&] { return wd.run("return window.__frames").as_double() > frames; }, 10s))
      << "no preview frame while the engine read the picture";
  EXPECT_EQ(
      wd.run("return document.querySelectorAll('#setWear .logo.sel[title=\"phone.jpg\"]').length")
          .as_int(),
      0);

  std::ofstream(gate / "go") << "1\n";
  ASSERT_TRUE(wait_for(
      [&] {
        return wd.run(
                     "return document.querySelectorAll('#setWear "
                     ".logo.sel[title=\"phone.jpg\"]').length")
                   .as_int() == 1;
      },
      20s));
  const fs::path stored = world.settings_file().parent_path() / "logos/phone.jpg";
  EXPECT_EQ(fs::file_size(stored), static_cast<uintmax_t>(size.as_double()));
  EXPECT_EQ(read_json(world.settings_file()).at("logo").as_string(), stored.string());
  // The tile shows the core's small picture, not the photo itself.
  EXPECT_TRUE(wait_for(
      [&] {
        return wd
            .run(
                "const i = document.querySelector('#setWear .logo.sel img');"
                "return i.complete && i.naturalWidth === 192 && i.naturalHeight === 144")
            .as_bool();
      },
      10s));
  wd.stop();
}

// A program whose error output is gathered while it runs.
class Gathered {
 public:
  explicit Gathered(lv::process::Options o) {
    o.out = lv::process::Stdio::Null;
    o.err = lv::process::Stdio::Pipe;
    child_ = lv::process::spawn(o);
    reader_ = std::thread([this] {
      pollfd p{child_.err_fd(), POLLIN, 0};
      char buf[4096];
      while (!stop_) {
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Gathered() {
    if (child_.running()) {
      child_.kill(SIGTERM);
      for (int i = 0; i < 100 && !child_.try_wait(); ++i) std::this_thread::sleep_for(50ms);
    }
    stop_ = true;
    reader_.join();
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  lv::process::Child child_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string err_;
};

// The "+" tile opens the toolkit's file dialog; closing it, by its Cancel or
// by Escape, leaves no critical line on the program's error output.
TEST(LiveApp, FileDialogOpensAndClosesQuietly) {
  const fs::path dir = lv::testing::fresh_test_dir("lv_live_file_dialog");
  lv::testing::LiveWorldOptions opt;
  opt.setup_done = true;
  opt.pattern_camera = true;
  lv::testing::LiveWorld world(dir, LV_LV_STANDIN_ENGINE_EXE, LV_LUMIVARN_CAMERA_SERVICE_EXE, opt);

  // Where the "+" tile lies in the window, asked of the page under WebDriver.
  double px = 0, py = 0;
  {
    lv::testing::DriverProcess driver(world.env("en"));
    lv::testing::WebDriver wd(driver.port());
    ASSERT_TRUE(wait_for([&] { return wd.up(); }, 20s));
    wd.start(kApp);
    ASSERT_TRUE(wait_for(
        [&] {
          return wd.run("return document.querySelector('#setWear .logo.add') !== null").as_bool();
        },
        60s));
    const Value at =
        wd.run(R"JS(const r = document.querySelector('#setWear .logo.add').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];)JS");
    px = at.as_array().at(0).as_double();
    py = at.as_array().at(1).as_double();
    wd.stop();
  }

  cv::Mat pick(60, 120, CV_8UC4, cv::Scalar(40, 200, 40, 255));
  cv::imwrite((dir / "home" / "pick.png").string(), pick);
  lv::testing::OwnDisplay display;
  std::map<std::string, std::string> env = world.env("en");
  env["DISPLAY"] = display.name();
  // A module the toolkit cannot load says so on the error output at start:
  // proof that the output is read at all.
  env["GTK_MODULES"] = "lv-no-such-module";
  lv::process::Options o;
  o.argv = {kApp};
  o.env = env;
  Gathered app(o);
  const auto find = [&](bool dialog) {
    for (const auto& w : display.windows())
      if ((w.name == "Tarvin") != dialog && w.w > 100) return std::optional(w);
    return std::optional<lv::testing::OwnDisplay::Win>();
  };
  std::optional<lv::testing::OwnDisplay::Win> main_window;
  ASSERT_TRUE(wait_for([&] { return (main_window = find(false)).has_value(); }, 30s));

  // Closed with a click on Cancel (at the foot's right, before Open), with
  // Escape, with Cancel's mnemonic (Alt+C), and last by a double click on a
  // picture (which adds a tile and so moves the "+").
  const std::vector<std::vector<std::string>> closes = {
      {"click"}, {"Escape"}, {"Alt_L", "c"}, {"click"}, {"pick"}};
  for (const auto& close : closes) {
    // (Clicked again while the page may still be starting.)
    std::optional<lv::testing::OwnDisplay::Win> dialog;
    for (int i = 0; i < 10 && !dialog; ++i) {
      display.click(main_window->x + static_cast<int>(px), main_window->y + static_cast<int>(py));
      wait_for([&] { return (dialog = find(true)).has_value(); }, 3s);
    }
    ASSERT_TRUE(dialog) << close[0] << app.err();
    // Keys reach the window under the pointer: no window manager here.
    display.move(dialog->x + dialog->w / 2, dialog->y + dialog->h / 2);
    std::this_thread::sleep_for(500ms);
    if (close[0] == "pick") {
      // Home in the side bar, then a double click on its one picture.
      display.click(dialog->x + 58, dialog->y + 59);
      std::this_thread::sleep_for(1s);
      display.click(dialog->x + 400, dialog->y + 83, 2);
    } else if (close[0] == "click")
      display.click(dialog->x + dialog->w - 140, dialog->y + dialog->h - 24);
    else
      display.keys(close);
    ASSERT_TRUE(wait_for([&] { return !find(true).has_value(); }, 20s)) << close[0];
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1s);
  const std::string err = app.err();
  EXPECT_NE(err.find("lv-no-such-module"), std::string::npos) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
}

}  // namespace
