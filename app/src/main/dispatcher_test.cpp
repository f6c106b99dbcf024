// Commands through the dispatcher against stand-in engine and bridge: the
// calling convention, the setting commands and the bridge pass-throughs.
#include "app/src/main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "app/testing/core_fixture.hpp"
#include "support/fileio.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;
using testing::CoreTest;

// Checks that the reply is JSON, printing the error text if it is not, and returns the string
// value or a marker that no expected reply can match.
std::string text_of(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Json) << r.error;
  return r.value.is_string() ? r.value.as_string() : "<not text>";
}

// Compares the full sorted list of names, then shows that lookup is exact: "State" is refused
// without calling done, and with a trailing space call returns the not_found text with the name
// kept verbatim.
TEST_F(CoreTest, AllCommandsAreKnownAndNamesAreExact) {
  const std::vector<std::string> want = {
      "add_logo",       "cameras",        "dump",          "frame",
      "install_camera", "logo_bytes",     "logos",         "open_camera_settings",
      "replace",        "report_load",    "report_save",   "request_camera",
      "set_camera",     "set_fps",        "set_height",    "set_hide",
      "set_logo_on",    "set_plate",      "set_side",      "set_size",
      "set_tint",       "set_wall",       "set_wall_at",   "set_wall_logo",
      "set_wall_plate", "set_wall_size",  "setup_done",    "start_engine",
      "state",          "update_install", "update_status", "use_logo"};
  EXPECT_EQ(Dispatcher::command_names(), want);

  bool answered = false;
  EXPECT_FALSE(dispatcher().dispatch("State", "{}", [&](Reply) { answered = true; }));
  EXPECT_FALSE(answered);
  const Reply r = call("set_size ", "{}");
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.error, "Command set_size  not found");
}

TEST_F(CoreTest, ArgumentErrorsStopTheCallBeforeItsBody) {
  struct Case {
    const char* name;
    const char* args;
    std::string error_prefix;
  };
  // Each case gives the error's fixed prefix. Examples: 60.5 is a float and -1 is negative, so
  // neither is whole; 4294967296 and 2^64 - 1 are whole but above the u32 maximum;
  // 9223372036854775808 is above 255 for a byte; and "[]" is not an object, so sessions is
  // missing.
  const Case cases[] = {
      {"set_size", "{}",
       "invalid args `v` for command `set_size`: command set_size missing required key v"},
      {"set_size", R"({"v": "1"})", "invalid args `v` for command `set_size`: "},
      {"set_size", R"({"v": NaN})", "invalid args `v` for command `set_size`: "},
      {"set_size", "not json", "invalid args `v` for command `set_size`: "},
      {"set_fps", R"({"v": 60.5})", "invalid args `v` for command `set_fps`: "},
      {"set_fps", R"({"v": -1})", "invalid args `v` for command `set_fps`: "},
      {"set_fps", R"({"v": 4294967296})", "invalid args `v` for command `set_fps`: "},
      {"set_wall_at", R"({"x": 0.5})",
       "invalid args `y` for command `set_wall_at`: command set_wall_at missing required key y"},
      {"set_logo_on", R"({"on": 1})", "invalid args `on` for command `set_logo_on`: "},
      {"add_logo", R"({"name": "a.png", "data": [1, 256], "wall": false})",
       "invalid args `data` for command `add_logo`: "},
      {"add_logo", R"({"name": "a.png", "data": [1]})",
       "invalid args `wall` for command `add_logo`: command add_logo missing required key wall"},
      {"frame", R"({"after": -1})", "invalid args `after` for command `frame`: "},
      {"frame", R"({"after": 1.5})", "invalid args `after` for command `frame`: "},
      {"frame", R"({"after": 18446744073709551616})", "invalid args `after` for command `frame`: "},
      {"set_fps", R"({"v": 18446744073709551615})", "invalid args `v` for command `set_fps`: "},
      {"add_logo", R"({"name": "a.png", "data": [9223372036854775808], "wall": false})",
       "invalid args `data` for command `add_logo`: "},
      {"report_save", "[]", "invalid args `sessions` for command `report_save`: "},
      // Literals beyond double range read as infinity and are refused alike.
      {"set_size", R"({"v": 1e400})", "invalid args `v` for command `set_size`: "},
      {"set_side", R"({"v": -1e400})", "invalid args `v` for command `set_side`: "},
      {"set_size", R"({"v": Infinity})", "invalid args `v` for command `set_size`: "},
      {"set_wall_at", R"({"x": 0.5, "y": 1e999})", "invalid args `y` for command `set_wall_at`: "},
      {"report_save", R"({"sessions": [{"start": 1, "z": [2, -1e400]}]})",
       "invalid args `sessions` for command `report_save`: "},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.name, c.args);
    ASSERT_EQ(r.kind, Reply::Kind::Error) << c.name << " " << c.args;
    EXPECT_TRUE(r.error.starts_with(c.error_prefix)) << r.error;
    // Open-ended prefixes must be followed by some detail; prefixes that are full messages are
    // matched by starts_with alone.
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_GT(r.error.size(), c.error_prefix.size());
    }
  }
  // No settings file and no engine request show that every case stopped before its body.
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_TRUE(engine.paths().empty());
}

TEST_F(CoreTest, ValueCommandsStoreSaveAndSend) {
  own_engine();
  struct Case {
    const char* name;
    const char* args;
    std::string path;
    std::function<bool(const Settings&)> stored;
  };
  // Each case names the engine path the command should send and a check on the saved settings. The
  // extra key in set_wall_at is ignored, the tint's space is sent as %20, and x = -1 yields a bare
  // /wall_at with no query.
  const Case cases[] = {
      {"set_size", R"({"v": 1})", "/size?v=1", [](auto& s) { return s.size == 1.0; }},
      {"set_size", R"({"v": 5})", "/size?v=5", [](auto& s) { return s.size == 5.0; }},
      {"set_size", R"({"v": 1.25})", "/size?v=1.25", [](auto& s) { return s.size == 1.25; }},
      {"set_side", R"({"v": -0.2})", "/side?v=-0.2", [](auto& s) { return s.side == -0.2; }},
      {"set_height", R"({"v": 0.12})", "/height?v=0.12", [](auto& s) { return s.height == 0.12; }},
      {"set_tint", R"({"v": "light blue"})", "/tint?v=light%20blue",
       [](auto& s) { return s.tint == "light blue"; }},
      {"set_plate", R"({"v": "black"})", "/plate?v=black",
       [](auto& s) { return s.plate == "black"; }},
      {"set_wall_plate", R"({"v": "white"})", "/wall_plate?v=white",
       [](auto& s) { return s.wall_plate == "white"; }},
      {"set_logo_on", R"({"on": false})", "/logo_off", [](auto& s) { return !s.clothes_on; }},
      {"set_logo_on", R"({"on": true})", "/logo_on", [](auto& s) { return s.clothes_on; }},
      {"set_wall_at", R"({"x": 0.25, "y": -1, "extra": 1})", "/wall_at?x=0.25&y=-1",
       [](auto& s) { return s.wall_x == 0.25 && s.wall_y == -1; }},
      {"set_wall_at", R"({"x": -1, "y": 0.5})", "/wall_at",
       [](auto& s) { return s.wall_x == -1 && s.wall_y == 0.5; }},
  };
  for (const Case& c : cases) {
    // The recorded paths are cleared for each case so it compares against exactly one request.
    engine.clear();
    EXPECT_EQ(text_of(call(c.name, c.args)), "did " + c.path) << c.name;
    EXPECT_EQ(engine.paths(), std::vector<std::string>{c.path}) << c.name;
    EXPECT_TRUE(c.stored(load_settings(settings_path()))) << c.name << " " << c.args;
  }
  engine.clear();
  EXPECT_EQ(text_of(call("set_hide", R"({"on": true})")), "did /hide_on");
  // replace reads no key, so its junk argument is ignored.
  EXPECT_EQ(text_of(call("replace", R"({"junk": [1, 2]})")), "did /replace");
  EXPECT_EQ(engine.paths(), (std::vector<std::string>{"/hide_on", "/replace"}));
  // After two calls the flag is saved, yet the engine has still seen only the two earlier
  // requests.
  call("setup_done");
  call("setup_done");
  EXPECT_TRUE(load_settings(settings_path()).setup_done);
  EXPECT_EQ(engine.paths().size(), 2u);  // setup_done tells the engine nothing
}

TEST_F(CoreTest, WithoutAnEngineValuesAreStoredAndTheReplyIsEmpty) {
  Core::Options opt;
  opt.settings_folder = (dir / "alone").string();
  {
    // This engine object is destroyed at the end of the block, leaving its port with nothing
    // listening, so Core's requests there get no answer.
    testing::FakeEngine gone([](const testing::SeenRequest&) { return std::nullopt; });
    opt.port = gone.port();
  }
  Core alone(bridge, opt);
  Dispatcher d(alone);
  // Settings are still written while setting replies are empty text. dump answers with text, frame
  // with empty raw bytes, and use_logo with an error whose text is empty.
  const Reply r = d.call("set_side", R"({"v": -0.2})");
  EXPECT_EQ(text_of(r), "");
  EXPECT_EQ(load_settings((dir / "alone" / "settings.json").string()).side, -0.2);
  EXPECT_EQ(text_of(d.call("set_wall_logo", R"({"path": "/w.png"})")), "");
  EXPECT_EQ(load_settings((dir / "alone" / "settings.json").string()).wall_logo, "/w.png");
  EXPECT_EQ(text_of(d.call("dump")), "the engine did not answer");
  const Reply frame = d.call("frame", R"({"after": 0})");
  EXPECT_EQ(frame.kind, Reply::Kind::Raw);
  EXPECT_TRUE(frame.bytes.empty());
  const Reply use = d.call("use_logo", R"({"path": "/l.png"})");
  EXPECT_EQ(use.kind, Reply::Kind::Error);
  EXPECT_EQ(use.error, "");
}

TEST_F(CoreTest, WallSizeTakesTheCentreTheEngineReports) {
  own_engine();
  // The centre expected below is x + w/2 and y + h/2 of this rect: 0.1 + 0.3/2 = 0.25 and 0.2 +
  // 0.4/2 = 0.4. One status request follows the wall_size request.
  script.status = R"({"wall_rect": [0.1, 0.2, 0.3, 0.4], "wall_on": true})";
  EXPECT_EQ(text_of(call("set_wall_size", R"({"v": 0.2})")), "did /wall_size?v=0.2");
  Settings s = load_settings(settings_path());
  EXPECT_EQ(s.wall_size, 0.2);
  EXPECT_NEAR(s.wall_x, 0.25, 1e-12);
  EXPECT_NEAR(s.wall_y, 0.4, 1e-12);
  EXPECT_EQ(engine.paths(), (std::vector<std::string>{"/wall_size?v=0.2", "/status"}));

  // Cases run in sequence on the same settings file. A null rect keeps the centre from the
  // previous call, while a malformed rect or unparsable status gives the listed values.
  const std::pair<const char*, std::pair<double, double>> cases[] = {
      {R"({"wall_rect": null})", {0.25, 0.4}},
      {R"({"wall_rect": [1, "x"]})", {1.0, 0.0}},
      {R"({"wall_rect": []})", {0.0, 0.0}},
      {R"(not json)", {0.0, 0.0}},
  };
  for (const auto& [status, centre] : cases) {
    script.status = status;
    call("set_wall_size", R"({"v": 0.1})");
    s = load_settings(settings_path());
    EXPECT_EQ(s.wall_x, centre.first) << status;
    EXPECT_EQ(s.wall_y, centre.second) << status;
  }
}

TEST_F(CoreTest, WallOnSendsTheWallPartOfTheReplay) {
  own_engine();
  EXPECT_EQ(text_of(call("set_wall", R"({"on": true})")), "did /wall_on");
  // Turning the wall on first replays the built-in wall logo path and the 0.16 size, then sends
  // wall_on. Turning it off sends only wall_off and saves wall_on as false.
  const std::string builtin = (root / "proto" / "tarvin_logo.png").string();
  EXPECT_EQ(engine.paths(), (std::vector<std::string>{"/wall_logo?path=" + encode_query(builtin),
                                                      "/wall_size?v=0.16", "/wall_on"}));
  engine.clear();
  EXPECT_EQ(text_of(call("set_wall", R"({"on": false})")), "did /wall_off");
  EXPECT_EQ(engine.paths(), std::vector<std::string>{"/wall_off"});
  EXPECT_FALSE(load_settings(settings_path()).wall_on);
}

TEST_F(CoreTest, BridgePassThroughsResolveWithNull) {
  // Each pass-through ignores its arguments and replies Nothing. The bridge records the calls in
  // order, with request_camera arriving as camera_request.
  for (const char* name :
       {"request_camera", "install_camera", "open_camera_settings", "update_install"}) {
    const Reply r = call(name, R"({"any": 1})");
    EXPECT_EQ(r.kind, Reply::Kind::Nothing) << name;
  }
  EXPECT_EQ(bridge.calls(), (std::vector<std::string>{"camera_request", "install_camera",
                                                      "open_camera_settings", "update_install"}));
  bridge.set_cameras(pyjson::loads(R"({"fps60": [], "default": "B", "cameras": ["B", "A"]})"));
  // The cameras reply comes back with its keys in sorted order, not in the order given.
  EXPECT_EQ(pyjson::dumps(call("cameras").value),
            R"({"cameras": ["B", "A"], "default": "B", "fps60": []})");
  EXPECT_TRUE(call("update_status").value.is_null());
}

TEST_F(CoreTest, AnInstalledUpdateStopsEngineAndCaptureThenEnds) {
  call("start_engine");
  // The engine's process id is read so the test can later check whether the process still exists.
  const pid_t pid = core().with_state([](AppState& s) { return s.engine_handle.child->pid(); });
  // Other states, another letter case or no text end nothing.
  for (const char* update : {R"({"state": "Ready"})", R"({"state": 3})",
                             R"({"state": "available"})", R"(["ready"])", "null"}) {
    // update_status passes each value back unchanged and none of them stops anything; kill with
    // signal 0 only probes that the process exists.
    bridge.set_update(pyjson::loads(update));
    EXPECT_EQ(pyjson::dumps(call("update_status").value), pyjson::dumps(pyjson::loads(update)));
  }
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_NE(bridge.calls().back(), "capture_stop");

  // A ready state ends the app with code 0, stops capture last, and kills and reaps the engine,
  // leaving no child handle.
  bridge.set_update(pyjson::loads(R"({"state": "ready", "enabled": false})"));
  EXPECT_EQ(pyjson::dumps(call("update_status").value), R"({"enabled": false, "state": "ready"})");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(bridge.calls().back(), "capture_stop");
  EXPECT_NE(::kill(pid, 0), 0) << "the engine was killed and waited for";
  EXPECT_FALSE(core().with_state([](AppState& s) { return s.engine_handle.child.has_value(); }));

  // With no engine the capture still stops.
  call("update_status");
  // The update still reads ready, so a second call records another exit 0 even with no engine
  // running.
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
  EXPECT_EQ(bridge.calls().back(), "capture_stop");
}

// Dumps the engine is slow to answer take no thread the preview needs.
TEST_F(CoreTest, PendingDumpsNeverDelayTheFrame) {
  own_engine();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // Dump requests wait at a gate for up to 20 s, and every other path is answered by the script.
  engine.set_handler([&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.path.starts_with("/dump")) {
      std::unique_lock lock(gate_mu);
      gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
      return testing::FakeEngine::ok("nothing recorded yet");
    }
    return script.answer(r);
  });
  script.frame = std::make_pair(uint64_t{5}, std::string("jpeg"));
  std::atomic<int> dumps{0};
  // Four dumps are dispatched, and seen waits until all four are held at the gate at once, so four
  // dump threads are busy.
  for (int i = 0; i < 4; ++i) dispatcher().dispatch("dump", "{}", [&](Reply) { ++dumps; });
  ASSERT_EQ(seen("/dump", 4).size(), 4u);
  const auto t0 = std::chrono::steady_clock::now();
  auto frame = std::async(std::launch::async, [&] { return call("frame", R"({"after": 0})"); });
  // The gate opens before the asserts, so a failed assert does not leave the dumps blocked.
  const bool answered = frame.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(answered) << "frame waited for the dumps";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The expected raw reply is the number 5 as eight little-endian bytes, followed by the picture
  // bytes.
  EXPECT_EQ(frame.get().bytes, std::string("\x05\0\0\0\0\0\0\0jpeg", 12));
  // Polls for up to 5 s until all four dump callbacks have run after the gate opened.
  for (int i = 0; i < 500 && dumps < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dumps, 4);
  // The handler is reset because the old one captures locals of this test, which die when it
  // returns.
  engine.set_handler([this](const testing::SeenRequest& r) { return script.answer(r); });
}

}  // namespace
}  // namespace lv::app
