// Described cameras that play a clip: a clip whose picture size changes
// mid-way plays on at each frame's size; one beyond the frame limit is
// refused when the camera opens, or ends the session at that frame saying so.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <tuple>

#include "bridge/capture/backend.hpp"
#include "tests/testing/hostile_clips.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::capture {
namespace {

namespace fs = std::filesystem;

// What a session delivered, as its thread hands it over.
struct Delivered {
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::pair<int, int>> sizes;
  bool empty_frame = false;
  std::string gone;

  Handlers handlers() {
    return {[this](const VideoFrame& f) {
              std::lock_guard lock(mu);
              sizes.insert({f.width, f.height});
              empty_frame = empty_frame || !f.data || f.stride < size_t(f.width) * 4;
              changed.notify_all();
            },
            [this](const std::string& why) {
              std::lock_guard lock(mu);
              gone = why;
              changed.notify_all();
            }};
  }
  // Waits (at most a minute, for a loaded machine) until `done` holds.
  template <class F>
  bool wait_for(F done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), done);
  }
};

TEST(FileBackend, ClipsThatChangeSizePlayAndOnesBeyondTheLimitAreRefused) {
  lv::testing::TempDir dir("file_backend");
  const auto path = [&](const std::string& name) { return (dir.path() / name).string(); };
  lv::testing::write_ts(path("small.ts"), {320, 240}, 30);
  lv::testing::write_ts(path("narrow.ts"), {16, 4096}, 6);
  lv::testing::write_ts(path("tall.ts"), {16, 8200}, 2);
  lv::testing::join_clips(path("changing.ts"), {path("small.ts"), path("narrow.ts")}, true);
  lv::testing::join_clips(path("grows.ts"), {path("small.ts"), path("tall.ts")}, false);
  lv::testing::write_stated_size_ffv1(path("huge.mkv"), {16000, 16000});
  {
    std::ofstream json(path("cameras.json"));
    json << R"({"cameras": [{"name": "Changing", "video": "changing.ts"},)"
         << R"({"name": "Grows", "video": "grows.ts"}, {"name": "Huge", "video": "huge.mkv"}]})";
  }
  const auto backend = make_file_backend(path("cameras.json"));
  const std::vector<DeviceInfo> devices = backend->discover();
  ASSERT_EQ(devices.size(), 3u);
  std::string error;

  // The header states 16000 x 16000: the camera does not open.
  EXPECT_EQ(backend->open(devices[2], error), nullptr);
  EXPECT_EQ(error, path("huge.mkv") +
                       ": frame of 16000 x 16000 pixels refused: more than 8192 pixels a side");

  {
    const auto session = backend->open(devices[0], error);
    ASSERT_NE(session, nullptr) << error;
    Delivered d;
    session->start(d.handlers());
    EXPECT_TRUE(d.wait_for([&] { return d.sizes.count({16, 4096}) > 0 || !d.gone.empty(); }));
    session->stop();
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.sizes, (std::set<std::pair<int, int>>{{320, 240}, {16, 4096}}));
    EXPECT_FALSE(d.empty_frame);
    EXPECT_EQ(d.gone, "");
  }

  const auto session = backend->open(devices[1], error);
  ASSERT_NE(session, nullptr) << error;
  Delivered d;
  session->start(d.handlers());
  EXPECT_TRUE(d.wait_for([&] { return !d.gone.empty(); }));
  session->stop();
  std::lock_guard lock(d.mu);
  EXPECT_EQ(d.gone, std::string(kSessionRuntimeError) + ": " + path("grows.ts") +
                        ": frame of 16 x 8200 pixels refused: more than 8192 pixels a side");
  EXPECT_EQ(d.sizes, (std::set<std::pair<int, int>>{{320, 240}}));
}

}  // namespace
}  // namespace lv::capture
