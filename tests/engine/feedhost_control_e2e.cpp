// The engine's control commands through its local server, each read back in
// the status record or on disk, while the engine runs on the person clip.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>

#include <opencv2/imgcodecs.hpp>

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

TEST(FeedhostControl, EveryCommandRepliesAndTakesEffect) {
  Workspace w(lv::testing::fresh_test_dir("feedhost_control"), 120);
  const int port = free_port();
  process::Child engine = start_engine(
      w, {"--video", w.clip.string(), "--no-window", "--web", std::to_string(port)}, "control");
  ASSERT_TRUE(wait_for(
      [&] {
        const auto s = status(port);
        return s && s->contains("camera_fps");
      },
      30))
      << "no status renewal";

  const std::vector<std::string> keys = {
      "camera_fps", "shown_fps", "latency_ms", "placed",    "logo_on",    "logo",
      "tint",       "size",      "side",       "height",    "plate",      "blend",
      "fab_L",      "busy",      "wall_on",    "wall_logo", "wall_plate", "wall_size",
      "wall_auto",  "wall_rect", "facing",     "reason"};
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
      {"/wall_logo?path=" + text.string(), "logo not usable: ", key_is("wall_logo", text.string())},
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

}  // namespace
}  // namespace lv::engine_test
