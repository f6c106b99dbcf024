/*
 * Tests both background routines with sleepers that return at once and record or count the
 * durations, so order and timing are checked without waiting.
 */
#include "app/src/main/background.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "support/fileio.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::app {
namespace {

using std::chrono::seconds;

// An existing selftest.txt must be replaced rather than appended to.
TEST(Background, SelftestWritesTheVerdictBesideThePicture) {
  lv::testing::TempDir dir("selftest");
  std::ofstream(dir / "selftest.txt") << "an older run that is replaced";
  std::vector<std::string> events;
  SelftestCalls calls;
  calls.start = [&](const std::string& p) { events.push_back("start " + p); };
  calls.result = [&] {
    events.push_back("result");
    return std::string("ok 5 frames");
  };
  Sleeper sleep = [&](Clock::duration t) {
    events.push_back("sleep " + std::to_string(std::chrono::duration_cast<seconds>(t).count()));
  };
  const std::string png = (dir / "camera_selftest.png").string();
  selftest_thread(png, calls, sleep);
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 15", "start " + png, "sleep 8", "result"}));
  EXPECT_EQ(fileio::read_file((dir / "selftest.txt").string()), "selftest: ok 5 frames\n");
}

// The sleeper moves a fake clock by each duration and throws on the seventh sleep to leave the
// endless loop. Checks then land at 15, 15 + 21600 + 15 = 21630 and 21630 + 21615 = 43245.
TEST(Background, UpdateChecksAre21615SecondsApart) {
  struct Stop {};
  std::vector<long> timeline;  // seconds at each check
  long now = 0;
  int sleeps = 0;
  Sleeper sleep = [&](Clock::duration t) {
    if (++sleeps > 6) throw Stop{};
    now += static_cast<long>(std::chrono::duration_cast<seconds>(t).count());
  };
  EXPECT_THROW(update_timer([&] { timeline.push_back(now); }, sleep), Stop);
  EXPECT_EQ(timeline, (std::vector<long>{15, 21630, 43245}));
}

}  // namespace
}  // namespace lv::app
