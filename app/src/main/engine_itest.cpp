// The core against the real engine: the linked bridge captures a described
// camera playing the synthetic person clip, and the core starts `feedhost`
// (with the stand-in models) on that capture and steers it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "app/src/main/crash_reports.hpp"
#include "app/src/main/dispatcher.hpp"
#include "app/testing/scoped_env.hpp"
#include "support/fileio.hpp"
#include "tests/engine/engine_harness.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;
using testing::ScopedEnv;

// The folders and variables the core reads: a home, a cache, the built engine
// root, the stand-in models and a camera file naming the clip (and a second
// camera on the same clip).
struct World {
  explicit World(const fs::path& d) : dir(d), w(workspace()) {
    std::ofstream(dir / "cameras.json")
        << R"({"cameras": [{"name": "Desk Camera", "type": "builtin", "video": ")"
        << w.clip.string() << R"("}, {"name": "Side Camera", "video": ")" << w.clip.string()
        << R"("}]})";
  }
  std::string cache() const { return (dir / "cache/LumivarnLive").string(); }
  std::string settings_path() const { return (dir / "settings/settings.json").string(); }

  // The clip and models, made once for all tests (writing the clip is slow).
  static const engine_test::Workspace& workspace() {
    static const engine_test::Workspace w(lv::testing::fresh_test_dir("lva_engine_clip"), 60);
    return w;
  }

  fs::path dir;
  const engine_test::Workspace& w;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv xdg_cache{"XDG_CACHE_HOME", (dir / "cache").string()};
  ScopedEnv root{"LUMIVARN_ROOT", LV_ENGINE_ROOT};
  ScopedEnv cameras{"LUMIVARN_CAMERA_FILE", (dir / "cameras.json").string()};
  ScopedEnv models{"LIVE_MODELS", w.models.string()};
  ScopedEnv video{"LUMIVARN_TEST_VIDEO", std::nullopt};
};

Core::Options options(const World& world, int port, std::vector<std::string>* revealed) {
  Core::Options opt;
  opt.settings_folder = (world.dir / "settings").string();
  opt.port = port;
  opt.reveal = [revealed](const std::string& f) {
    revealed->push_back(f);
    return true;
  };
  opt.exit_process = [](int status) { FAIL() << "exit " << status; };
  return opt;
}

// Polls the state reply until `ok` holds (generous: the machine may be busy).
Value state_until(Dispatcher& d, const std::function<bool(const Value&)>& ok, double seconds = 60) {
  Value st;
  engine_test::wait_for(
      [&] {
        st = d.call("state").value;
        return ok(st);
      },
      seconds);
  return st;
}

bool engine_ready(const Value& st) {
  const Value* e = st.find("engine");
  const Value* fps = e && e->is_object() ? e->find("camera_fps") : nullptr;
  return st.at("engine_running").as_bool() && fps && fps->is_number() && fps->as_double() > 0;
}

std::string text(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Json) << r.error;
  return r.value.is_string() ? r.value.as_string() : "<" + pyjson::dumps(r.value) + ">";
}

uint64_t frame_seq(const std::string& bytes) {
  uint64_t seq = 0;
  for (int i = 7; i >= 0; --i) seq = (seq << 8) | static_cast<unsigned char>(bytes[size_t(i)]);
  return seq;
}

Value byte_array(const std::string& bytes) {
  Value a = Value::array();
  for (unsigned char c : bytes) a.push_back(static_cast<int64_t>(c));
  return a;
}

pid_t engine_pid(Core& core) {
  return core.with_state([](AppState& s) {
    return s.engine_handle.child && s.engine_handle.child->running() ? s.engine_handle.child->pid()
                                                                     : pid_t{0};
  });
}

// The port the core uses when nobody picks another (the test takes a lock on it).
TEST(RealEngine, EveryCommandOnTheDefaultPort) {
  World world(lv::testing::fresh_test_dir("lva_engine_all"));
  LinkedBridge bridge;
  std::vector<std::string> revealed;
  Core core(bridge, options(world, Core::Options{}.port, &revealed));
  Dispatcher d(core);
  Settings want;

  EXPECT_EQ(pyjson::dumps(d.call("cameras").value),
            R"({"cameras": ["Desk Camera", "Side Camera"], "default": "Desk Camera", )"
            R"("fps60": []})");
  EXPECT_EQ(d.call("start_engine").kind, Reply::Kind::Nothing);
  Value st = state_until(d, engine_ready);
  ASSERT_TRUE(engine_ready(st)) << pyjson::dumps(st);
  {
    std::vector<std::string> keys;
    for (const auto& [k, v] : st.as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bundled", "engine", "engine_running", "error", "log",
                                              "port", "settings", "system", "uptime", "webcam"}));
  }
  EXPECT_TRUE(st.at("error").is_null());
  EXPECT_EQ(st.at("port").as_int(), 8090);
  EXPECT_FALSE(st.at("bundled").as_bool());
  EXPECT_EQ(st.at("webcam").as_string(), "ok");
  EXPECT_EQ(st.at("system").at("capture").as_string(), "Desk Camera");
  EXPECT_LE(st.at("log").size(), 6u);
  EXPECT_TRUE(st.at("uptime").is_int());
  EXPECT_EQ(st.at("settings"), settings_to_json(want));
  EXPECT_FALSE(fs::exists(world.settings_path())) << "nothing is written before a setting changes";

  // Pictures of the preview: each a JPEG after its sequence number, which
  // never falls and rises as the engine makes new ones (a poll that times
  // out may give the same picture again).
  uint64_t seq = 0;
  int rises = 0;
  for (int i = 0; i < 60 && rises < 3; ++i) {
    const Reply r = d.call("frame", R"({"after": )" + std::to_string(seq) + "}");
    ASSERT_EQ(r.kind, Reply::Kind::Raw);
    ASSERT_GT(r.bytes.size(), 10u);
    ASSERT_GE(frame_seq(r.bytes), seq);
    rises += frame_seq(r.bytes) > seq;
    seq = frame_seq(r.bytes);
    EXPECT_EQ(r.bytes.substr(8, 2), "\xff\xd8");
    EXPECT_FALSE(
        cv::imdecode(std::vector<uchar>(r.bytes.begin() + 8, r.bytes.end()), cv::IMREAD_COLOR)
            .empty());
  }
  EXPECT_EQ(rises, 3);

  // Setting commands: the engine's reply, its status and the file.
  const auto file_matches = [&] {
    EXPECT_EQ(fileio::read_file(world.settings_path()), settings_text(want));
  };
  EXPECT_EQ(text(d.call("set_size", R"({"v": 1.2})")), "new placement");
  want.size = 1.2;
  file_matches();
  EXPECT_EQ(text(d.call("set_side", R"({"v": -0.1})")), "new placement");
  want.side = -0.1;
  EXPECT_EQ(text(d.call("set_height", R"({"v": 0.05})")), "new placement");
  want.height = 0.05;
  EXPECT_EQ(text(d.call("set_plate", R"({"v": "white"})")), "new placement");
  want.plate = "white";
  EXPECT_EQ(text(d.call("set_tint", R"({"v": "black"})")), "new placement");
  want.tint = "black";
  EXPECT_EQ(text(d.call("set_logo_on", R"({"on": false})")), "logo off");
  want.clothes_on = false;
  file_matches();
  // The engine renews its status record on its own beat.
  Value e = state_until(d, [](const Value& s) {
              return !s.at("engine").at("logo_on").as_bool();
            }).at("engine");
  EXPECT_DOUBLE_EQ(e.at("size").as_double(), 1.2);
  EXPECT_DOUBLE_EQ(e.at("side").as_double(), -0.1);
  EXPECT_DOUBLE_EQ(e.at("height").as_double(), 0.05);
  EXPECT_EQ(e.at("plate").as_string(), "white");
  EXPECT_EQ(e.at("tint").as_string(), "black");
  EXPECT_FALSE(e.at("logo_on").as_bool());

  EXPECT_EQ(text(d.call("set_hide", R"({"on": true})")), "hidden");
  EXPECT_EQ(text(d.call("set_hide", R"({"on": false})")), "shown");
  EXPECT_EQ(text(d.call("replace")), "new placement");
  file_matches();  // neither hiding nor a new placement is a setting

  const std::string builtin = std::string(LV_ENGINE_ROOT) + "/proto/tarvin_logo.png";
  EXPECT_EQ(text(d.call("set_wall", R"({"on": true})")), "wall on");
  want.wall_on = true;
  EXPECT_EQ(text(d.call("set_wall_plate", R"({"v": "black"})")), "wall placed");
  want.wall_plate = "black";
  EXPECT_EQ(text(d.call("set_wall_at", R"({"x": 0.3, "y": 0.4})")), "wall placed");
  want.wall_x = 0.3;
  want.wall_y = 0.4;
  EXPECT_EQ(text(d.call("set_wall_size", R"({"v": 0.2})")), "wall placed");
  want.wall_size = 0.2;
  e = state_until(d, [](const Value& s) {
        return s.at("engine").at("wall_size").as_double() == 0.2;
      }).at("engine");
  EXPECT_TRUE(e.at("wall_on").as_bool());
  EXPECT_EQ(e.at("wall_plate").as_string(), "black");
  EXPECT_DOUBLE_EQ(e.at("wall_size").as_double(), 0.2);
  // The wall's centre is taken back from where the engine put it.
  const Settings saved = load_settings(world.settings_path());
  const Value& rect = e.at("wall_rect");
  if (rect.is_array() && rect.size() == 4) {
    EXPECT_NEAR(saved.wall_x, rect.at(0).as_double() + rect.at(2).as_double() / 2, 1e-9);
    want.wall_x = saved.wall_x;
    want.wall_y = saved.wall_y;
  }
  file_matches();
  EXPECT_EQ(text(d.call("set_wall_logo", pyjson::dumps(Value::object({{"path", builtin}})))),
            "wall placed");
  want.wall_logo = builtin;

  // The logo library.
  Value logos = d.call("logos").value;
  EXPECT_EQ(logos, Value::object({{"current", builtin}, {"logos", Value::array({builtin})}}));
  const std::string png = fileio::read_file(builtin);
  const Reply added = d.call(
      "add_logo", pyjson::dumps(Value::object(
                      {{"name", "Мой лого?.png"}, {"data", byte_array(png)}, {"wall", false}})));
  const std::string mine = (world.dir / "settings/logos/Мой_лого_.png").string();
  EXPECT_EQ(text(added), mine);
  want.logo = mine;
  EXPECT_EQ(
      state_until(d, [&](const Value& s) { return s.at("engine").at("logo").as_string() == mine; })
          .at("engine")
          .at("logo")
          .as_string(),
      mine);
  logos = d.call("logos").value;
  EXPECT_EQ(logos.at("current").as_string(), mine);
  EXPECT_EQ(logos.at("logos"), Value::array({builtin, mine}));
  const Reply bytes = d.call("logo_bytes", pyjson::dumps(Value::object({{"path", mine}})));
  ASSERT_EQ(bytes.kind, Reply::Kind::ByteArray);
  EXPECT_EQ(bytes.bytes, png);
  EXPECT_EQ(d.call("logo_bytes", R"({"path": "/etc/hostname"})").error,
            "Permission denied (os error 13)");
  EXPECT_EQ(d.call("use_logo", pyjson::dumps(Value::object({{"path", builtin}}))).kind,
            Reply::Kind::Nothing);
  want.logo = builtin;
  EXPECT_EQ(d.call("use_logo", R"({"path": "/no/such.png"})").error, "no such file");
  // A wall logo the engine refuses (its header reads, its pixels do not)
  // leaves no file behind, and the reply names the user's file.
  const Reply refused =
      d.call("add_logo",
             pyjson::dumps(Value::object(
                 {{"name", "x.png"}, {"data", byte_array(png.substr(0, 60))}, {"wall", true}})));
  EXPECT_EQ(refused.kind, Reply::Kind::Error);
  EXPECT_TRUE(refused.error.starts_with("logo not usable")) << refused.error;
  EXPECT_NE(refused.error.find(" x.png"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.find("settings/logos"), std::string::npos) << refused.error;
  EXPECT_FALSE(fs::exists(world.dir / "settings/logos/x.png"));
  EXPECT_EQ(d.call("add_logo", R"({"name": "x.gif", "data": [71, 73, 70], "wall": true})").error,
            kOnlyPngJpeg);
  EXPECT_EQ(d.call("setup_done").kind, Reply::Kind::Nothing);
  want.setup_done = true;
  file_matches();

  // The brand report's file.
  EXPECT_EQ(d.call("report_load").value, Value::array());
  EXPECT_EQ(d.call("report_save", R"({"sessions": [{"b": 1, "a": "é"}]})").kind,
            Reply::Kind::Nothing);
  EXPECT_EQ(fileio::read_file((world.dir / "settings/report.json").string()),
            R"([{"a":"é","b":1}])");
  EXPECT_EQ(d.call("report_load").value, pyjson::loads(R"([{"a": "é", "b": 1}])"));

  // The engine's recording, shown only when it lies below <cache>/runs.
  const Value dumped_reply = d.call("dump").value;
  ASSERT_TRUE(dumped_reply.is_object()) << pyjson::dumps(dumped_reply);
  EXPECT_TRUE(dumped_reply.at("opened").as_bool());
  const std::string dumped = dumped_reply.at("folder").as_string();
  EXPECT_TRUE(dumped.starts_with(world.cache() + "/runs/")) << dumped;
  EXPECT_TRUE(fs::is_directory(dumped)) << dumped;
  EXPECT_EQ(revealed, std::vector<std::string>{dumped});

  // The bridge's pass-throughs.
  for (const char* name :
       {"request_camera", "install_camera", "open_camera_settings", "update_install"})
    EXPECT_EQ(d.call(name).kind, Reply::Kind::Nothing) << name;
  const Value update = d.call("update_status").value;
  ASSERT_TRUE(update.is_object());
  EXPECT_NE(update.at("state").as_string(), "ready");

  // The three error texts.
  EXPECT_EQ(d.call("set_size", "{}").error,
            "invalid args `v` for command `set_size`: command set_size missing required key v");
  EXPECT_EQ(d.call("set_wall", R"({"on": "yes"})").error,
            "invalid args `on` for command `set_wall`: invalid type: string \"yes\", expected a "
            "boolean");
  EXPECT_EQ(d.call("no_such").error, "Command no_such not found");
  file_matches();

  // The frame rate restarts capture and engine; the stored settings come back.
  const pid_t before = engine_pid(core);
  EXPECT_EQ(d.call("set_fps", R"({"v": 31})").kind, Reply::Kind::Nothing);
  EXPECT_EQ(load_settings(world.settings_path()).fps, 30u) << "anything but 60 is 30";
  st = state_until(d, [&](const Value& s) {
    return engine_ready(s) && s.at("engine").at("size").as_double() == 1.2 &&
           s.at("engine").at("wall_on").as_bool();
  });
  EXPECT_NE(engine_pid(core), before);
  EXPECT_DOUBLE_EQ(st.at("engine").at("size").as_double(), 1.2);
  EXPECT_EQ(st.at("engine").at("plate").as_string(), "white");
  EXPECT_FALSE(st.at("engine").at("logo_on").as_bool());
  EXPECT_TRUE(st.at("engine").at("wall_on").as_bool());

  // A fatal signal leaves the engine's crash log, which the next scan reports.
  const pid_t engine_now = engine_pid(core);
  ASSERT_NE(engine_now, 0);
  ::kill(engine_now, SIGSEGV);
  const fs::path logs = crash_log_folder(world.cache());
  ASSERT_TRUE(engine_test::wait_for(
      [&] {
        if (!fs::is_directory(logs)) return false;
        for (const auto& f : fs::directory_iterator(logs))
          if (f.path().filename().string().starts_with("feedhost-") &&
              fileio::read_file(f.path().string()).find("signal 11") != std::string::npos)
            return true;
        return false;
      },
      20));
  collect_crash_reports(world.cache(), "0.5.2");
  std::vector<std::string> kinds;
  for (const auto& f : fs::directory_iterator(fs::path(world.cache()) / "reports"))
    if (f.path().extension() == ".json")
      kinds.push_back(pyjson::load_file(f.path().string()).at("kind").as_string());
  EXPECT_EQ(kinds, std::vector<std::string>{"engine_crash"});
  core.stop_engine_and_capture();
}

TEST(RealEngine, TwoQuickCameraChangesReplayOnlyTheNewerSettings) {
  World world(lv::testing::fresh_test_dir("lva_engine_camera"));
  Settings first;
  first.size = 1.4;
  first.side = 0.2;
  ASSERT_TRUE(save_settings(world.settings_path(), first));
  LinkedBridge bridge;
  std::vector<std::string> revealed;
  Core core(bridge, options(world, engine_test::free_port(), &revealed));
  Dispatcher d(core);

  // The first run's wait still holds size 1.4; the change and the second
  // camera come before that engine answers.
  d.call("set_camera", R"({"name": "Desk Camera"})");
  d.call("set_size", R"({"v": 0.6})");
  d.call("set_camera", R"({"name": "Side Camera"})");
  Value st = state_until(d, [](const Value& s) {
    return engine_ready(s) && s.at("engine").at("size").as_double() == 0.6;
  });
  ASSERT_TRUE(engine_ready(st)) << pyjson::dumps(st);
  EXPECT_EQ(st.at("system").at("capture").as_string(), "Side Camera");
  EXPECT_DOUBLE_EQ(st.at("engine").at("size").as_double(), 0.6);
  EXPECT_DOUBLE_EQ(st.at("engine").at("side").as_double(), 0.2);
  // Whatever the first wait still does, it never puts 1.4 back.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_DOUBLE_EQ(d.call("state").value.at("engine").at("size").as_double(), 0.6);
  }
  EXPECT_EQ(load_settings(world.settings_path()).camera, "Side Camera");
  core.stop_engine_and_capture();
}

// Not run by itself: the next test starts it in a child process, where it
// is a core that starts the engine, says the engine's pid and waits to be
// killed.
TEST(RealEngineChild, DISABLED_CoreThatWaitsToBeKilled) {
  const char* settings = std::getenv("LVA_ENGINE_ITEST_CORE");
  ASSERT_NE(settings, nullptr);
  LinkedBridge bridge;
  Core::Options opt;
  opt.settings_folder = settings;
  opt.port = engine_test::free_port();
  Core core(bridge, opt);
  Dispatcher d(core);
  d.call("start_engine");
  const Value st = state_until(d, engine_ready);
  std::printf("\nengine pid: %d\n", engine_ready(st) ? engine_pid(core) : 0);
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(RealEngine, TheEngineEndsWithinTwoSecondsOfAKilledCore) {
  World world(lv::testing::fresh_test_dir("lva_engine_watch"));
  process::Options o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=RealEngineChild.DISABLED_CoreThatWaitsToBeKilled"};
  o.env = world.w.env;
  for (const char* k :
       {"HOME", "XDG_CACHE_HOME", "LUMIVARN_ROOT", "LUMIVARN_CAMERA_FILE", "LIVE_MODELS"})
    (*o.env)[k] = std::getenv(k);
  (*o.env)["LVA_ENGINE_ITEST_CORE"] = (world.dir / "settings").string();
  o.out = process::Stdio::Pipe;
  process::Child core = process::spawn(o);
  std::string out;
  char c;
  const std::string mark = "engine pid: ";
  while (::read(core.out_fd(), &c, 1) == 1) {
    out += c;
    if (c == '\n' && out.find(mark) != std::string::npos) break;
  }
  const size_t at = out.find(mark);
  const pid_t engine =
      at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(out.c_str() + at + mark.size()));
  ASSERT_GT(engine, 0) << "the child's engine did not come up";

  const auto gone = [engine] {
    // Reaped by whoever inherited it, or at least a zombie.
    std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
    std::string all;
    std::getline(stat, all);
    const size_t close = all.rfind(')');
    return all.empty() ||
           (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z');
  };
  EXPECT_FALSE(gone());
  const auto killed = std::chrono::steady_clock::now();
  core.kill(SIGKILL);
  core.wait();
  ASSERT_TRUE(engine_test::wait_for(gone, 10)) << "the engine outlived its core";
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(took, 2.0);
}

}  // namespace
}  // namespace lv::app
