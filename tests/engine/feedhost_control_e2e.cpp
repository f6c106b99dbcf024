// The engine's control commands through its local server, each read back in
// the status record or on disk, while the engine runs on the person clip.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "engine/proto/feedhost/test_client.hpp"
#include "support/fileio.hpp"
#include "support/pyjson.hpp"
#include "tests/engine/engine_harness.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::engine_test {
namespace {

using pyjson::Value;

std::optional<Value> status(int port) {
  const auto body = get(port, "/status");
  if (!body) return std::nullopt;
  try {
    return pyjson::loads(*body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The engine on the workspace's clip with its server on `port`, once its
// status record is renewed.
process::Child served_engine(const Workspace& w, int port, const std::string& log_name,
                             std::map<std::string, std::string> extra = {}) {
  process::Child engine =
      start_engine(w, {"--video", w.clip.string(), "--no-window", "--web", std::to_string(port)},
                   log_name, std::move(extra));
  EXPECT_TRUE(wait_for(
      [&] {
        const auto s = status(port);
        return s && s->contains("camera_fps");
      },
      30))
      << "no status renewal";
  return engine;
}

TEST(FeedhostControl, EveryCommandRepliesAndTakesEffect) {
  Workspace w(lv::testing::fresh_test_dir("feedhost_control"), 120);
  const int port = free_port();
  process::Child engine = served_engine(w, port, "control");
  ASSERT_FALSE(::testing::Test::HasFailure());

  const std::vector<std::string> keys = {
      "camera_fps", "shown_fps", "latency_ms", "placed",    "logo_on",    "logo",
      "tint",       "size",      "side",       "height",    "plate",      "blend",
      "fab_L",      "busy",      "wall_on",    "wall_logo", "wall_plate", "wall_size",
      "wall_auto",  "wall_rect", "facing",     "reason",    "logo_file",  "wall_logo_file"};
  {
    const Value s = *status(port);
    std::vector<std::string> got;
    for (const auto& m : s.as_object()) got.push_back(m.first);
    EXPECT_EQ(got, keys);
  }

  const fs::path text = w.dir / "notes.txt";
  std::ofstream(text) << "not a picture";
  const std::string other_logo =
      (fs::path(LV_FEEDHOST_EXE).parent_path() / "tarvin_logo.png").string();
  using Check = std::function<bool(const Value&)>;
  auto key_is = [](const char* k, Value v) -> Check {
    return [k, v](const Value& s) { return s.contains(k) && s.at(k) == v; };
  };
  struct Case {
    std::string path;
    std::string reply;  // a reply that begins so
    Check check;        // on the renewed status; none: reply only
  };
  const std::vector<Case> cases = {
      {"/logo_off", "logo off", key_is("logo_on", false)},
      {"/logo_on", "logo on", key_is("logo_on", true)},
      {"/hide_on", "hidden", nullptr},
      {"/hide_off", "shown", nullptr},
      {"/height?v=0.1", "new placement", key_is("height", 0.1)},
      {"/size?v=0.7&v=1.2", "new placement", key_is("size", 0.7)},
      {"/size?v=abc", "bad value", key_is("size", 0.7)},
      {"/size?v=nan", "bad value", key_is("size", 0.7)},
      {"/sizes?v=9", "new placement", key_is("size", 1.5)},  // a prefix reaches size
      {"/side?v=-1", "new placement", key_is("side", -0.3)},
      {"/plate?v=white", "new placement", key_is("plate", "white")},
      {"/plate?v=gold", "new placement", key_is("plate", "none")},
      {"/tint?v=white", "tinted", key_is("tint", "white")},
      {"/tint?v=../x", "bad value", key_is("tint", "white")},
      {"/tint", "tinted", key_is("tint", "original")},
      {"/logo?path=" + (w.dir / "missing.png").string(), "no such file", nullptr},
      {"/logo?path=" + w.dir.string(), "no such file", nullptr},
      {"/logo?path=" + text.string(), "logo not usable: ", nullptr},
      {"/logo?path=" + other_logo, "new placement", key_is("logo", other_logo)},
      {"/wall_on", "wall placed", key_is("wall_on", true)},
      {"/wall_on", "wall on", key_is("wall_on", true)},
      {"/wall_off", "wall off", key_is("wall_on", false)},
      {"/wall_logo?path=" + (w.dir / "missing.png").string(), "no such file", nullptr},
      // A refused picture keeps its name but is not named as the file read.
      {"/wall_logo?path=" + text.string(), "logo not usable: ",
       [&](const Value& s) {
         return s.at("wall_logo") == Value(text.string()) && s.at("wall_logo_file").is_null();
       }},
      {"/wall_logo?path=" + other_logo, "wall placed", key_is("wall_logo", other_logo)},
      {"/wall_plate?v=black", "wall placed", key_is("wall_plate", "black")},
      {"/wall_size?v=1", "wall placed", key_is("wall_size", 0.4)},
      {"/wall_at?x=2&y=-1", "wall placed", key_is("wall_auto", false)},
      {"/wall_at?x=0.5", "bad value", key_is("wall_auto", false)},
      {"/wall_at", "wall placed", key_is("wall_auto", true)},
      {"/wall_on", "wall on",
       [](const Value& s) { return s.at("wall_rect").is_array() || s.at("wall_rect").is_null(); }},
      {"/replace", "new placement", nullptr},
  };
  for (const Case& c : cases) {
    const auto reply = get(port, c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->substr(0, c.reply.size()), c.reply) << c.path << " -> " << *reply;
    if (c.check) {
      EXPECT_TRUE(wait_for(
          [&] {
            const auto s = status(port);
            return s && c.check(*s);
          },
          5))
          << c.path << ": " << get(port, "/status").value_or("");
    }
  }

  // Each write of one path is a file of its own to the status, equal bytes or not.
  const std::string same = (w.dir / "same.png").string();
  for (int write = 0; write < 2; ++write) {
    const std::string id = fileio::write_atomic(same, fileio::read_file(other_logo)).text();
    for (const std::string kind : {"logo", "wall_logo"}) {
      EXPECT_EQ(get(port, "/" + kind + "?path=" + same).value_or(""),
                kind == "logo" ? "new placement" : "wall placed");
      EXPECT_TRUE(wait_for(
          [&] {
            const auto s = status(port);
            return s && s->at(kind) == Value(same) && s->at(kind + "_file") == Value(id);
          },
          5))
          << kind << " write " << write << ": " << get(port, "/status").value_or("");
    }
  }

  // The white tint is a flat 245 silhouette with the logo's own alpha.
  const cv::Mat white = cv::imread((w.data / "logo_white.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(white.channels(), 4);
  std::vector<cv::Mat> ch;
  cv::split(white, ch);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::countNonZero(ch[size_t(i)] != 245), 0);
  EXPECT_GT(cv::countNonZero(ch[3]), 0);
  EXPECT_FALSE(fs::exists(w.data / "logo_..") || fs::exists(w.dir / "x.png"));

  const Value health = pyjson::loads(get(port, "/health").value_or("{}"));
  EXPECT_TRUE(health.at("counts").at("rendered").as_int() > 0);
  EXPECT_EQ(health.at("logo_on"), Value(true));

  // A print is placed on the clip's shirt again after all this.
  EXPECT_TRUE(wait_for(
      [&] {
        const auto s = status(port);
        return s && s->at("placed") == Value(true) && s->at("reason").is_null();
      },
      20))
      << get(port, "/status").value_or("");

  engine.kill(SIGTERM);
  const std::string out = engine.read_all_out();
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_NE(out.find("analyse p50 "), std::string::npos) << out;
}

// Print preparations are slowed down (LIVE_TEST_SLOW_MS) so that the others
// arrive while one runs: a setter is answered before the slow /logo, the
// /plate in between is kept, and of two /logo the newer one is printed; the
// older one never reaches the status. Orders only, no durations.
TEST(FeedhostControl, SlowLogoPreparationsHoldNothingUpAndTakeTurns) {
  Workspace w(lv::testing::fresh_test_dir("feedhost_slow_logo"), 120);
  const fs::path older = w.dir / "older.png", newer = w.dir / "newer.png";
  fs::copy_file(fs::path(LV_FEEDHOST_EXE).parent_path() / "tarvin_logo.png", older);
  fs::copy_file(fs::path(LV_FEEDHOST_EXE).parent_path() / "lumivarn_logo.png", newer);
  const int port = free_port();
  process::Child engine = served_engine(w, port, "slow_logo", {{"LIVE_TEST_SLOW_MS", "1200"}});
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Each reply with its place in the order of replies.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> replies;
  auto ask = [&](const std::string& path) {
    std::string body;
    try {
      feedhost::testing::Conn c(port, 30);
      c.send(feedhost::testing::get_request(port, path));
      const std::string r = c.read_all();
      const size_t end = r.find("\r\n\r\n");
      body = end == std::string::npos ? "(no reply)" : r.substr(end + 4);
    } catch (const std::exception& e) {
      body = std::string("(") + e.what() + ")";
    }
    std::lock_guard lock(mu);
    replies.emplace_back(path, body);
  };
  std::set<std::string> logos_seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (const auto s = status(port)) logos_seen.insert(s->at("logo").as_string());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string logo_older = "/logo?path=" + older.string(),
                    logo_newer = "/logo?path=" + newer.string();
  std::vector<std::thread> asks;
  for (const std::string& path : {logo_older, std::string("/plate?v=white"), logo_newer}) {
    asks.emplace_back(ask, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // arrives after the one before
  }
  ask("/size?v=0.8");
  for (std::thread& t : asks) t.join();
  done = true;
  watcher.join();

  const std::vector<std::pair<std::string, std::string>> want = {
      {"/size?v=0.8", "new placement"},
      {logo_older, "replaced by a newer logo"},
      {"/plate?v=white", "new placement"},
      {logo_newer, "new placement"},
  };
  EXPECT_EQ(replies, want);
  // The status record is renewed by the main loop, after the last reply.
  EXPECT_TRUE(wait_for(
      [&] {
        const auto s = status(port);
        if (s) logos_seen.insert(s->at("logo").as_string());
        return s && s->at("logo") == Value(newer.string()) && s->at("plate") == Value("white") &&
               s->at("size") == Value(0.8);
      },
      30))
      << get(port, "/status").value_or("");
  EXPECT_EQ(logos_seen.count(older.string()), 0u);

  engine.kill(SIGTERM);
  const std::string err = engine.read_all_err();
  EXPECT_EQ(engine.wait(), 0) << err;
}

// The wall picture is read once per /wall_logo (slowed here as print
// preparations are), outside the lock the other commands take: /size and
// /wall_size are answered while it is read, and of two /wall_logo the newer
// one is kept. The later wall commands read no file: they go on with the
// picture once its file is gone, and after a refused picture they give its
// refusal, even once a good picture lies at that path, until a /wall_logo.
TEST(FeedhostControl, TheWallPictureIsReadOncePerWallLogo) {
  Workspace w(lv::testing::fresh_test_dir("feedhost_wall_picture"), 120);
  const fs::path logos = fs::path(LV_FEEDHOST_EXE).parent_path();
  const fs::path older = w.dir / "older.png", newer = w.dir / "newer.png", bad = w.dir / "bad.png";
  fs::copy_file(logos / "tarvin_logo.png", older);
  fs::copy_file(logos / "lumivarn_logo.png", newer);
  std::ofstream(bad) << "not a picture";
  const int port = free_port();
  process::Child engine = served_engine(w, port, "wall_picture", {{"LIVE_TEST_SLOW_MS", "1200"}});
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> replies;
  auto ask = [&](const std::string& path) {
    const std::string body = get(port, path, 30).value_or("(no reply)");
    std::lock_guard lock(mu);
    replies.emplace_back(path, body);
  };
  const std::string wall_older = "/wall_logo?path=" + older.string(),
                    wall_newer = "/wall_logo?path=" + newer.string();
  std::vector<std::thread> asks;
  for (const std::string& path : {wall_older, wall_newer}) {
    asks.emplace_back(ask, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ask("/size?v=0.8");
  ask("/wall_size?v=0.2");
  for (std::thread& t : asks) t.join();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/size?v=0.8", "new placement"},
      {"/wall_size?v=0.2", "wall placed"},
      {wall_older, "replaced by a newer logo"},
      {wall_newer, "wall placed"},
  };
  EXPECT_EQ(replies, want);

  // Its file gone, the picture read stays in use.
  fs::remove(newer);
  for (const char* path : {"/wall_plate?v=white", "/wall_size?v=0.3", "/wall_at?x=0.5&y=0.3"})
    EXPECT_EQ(get(port, path).value_or(""), "wall placed") << path;
  EXPECT_EQ(get(port, "/wall_on").value_or(""), "wall on");

  // A refused picture is the wall logo all the same, and says why each time.
  const std::string refusal = get(port, "/wall_logo?path=" + bad.string(), 30).value_or("");
  EXPECT_TRUE(refusal.starts_with("logo not usable: ")) << refusal;
  fs::copy_file(logos / "tarvin_logo.png", bad, fs::copy_options::overwrite_existing);
  for (const char* path : {"/wall_size?v=0.25", "/wall_plate?v=black", "/wall_at"})
    EXPECT_EQ(get(port, path).value_or(""), refusal) << path;
  EXPECT_TRUE(wait_for(
      [&] {
        const auto s = status(port);
        return s && s->at("wall_logo") == Value(bad.string()) && s->at("wall_size") == Value(0.25);
      },
      10))
      << get(port, "/status").value_or("");
  EXPECT_EQ(get(port, "/wall_logo?path=" + bad.string(), 30).value_or(""), "wall placed");

  engine.kill(SIGTERM);
  const std::string err = engine.read_all_err();
  EXPECT_EQ(engine.wait(), 0) << err;
}

}  // namespace
}  // namespace lv::engine_test
