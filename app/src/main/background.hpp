// Two small threads of the core that drive the bridge's own queues: the
// camera self-test run (with "--camera-selftest") and the update checks.
#pragma once

#include <functional>
#include <string>

#include "app/src/main/app_state.hpp"

namespace lv::app {

using Sleeper = std::function<void(Clock::duration)>;  // the whole duration

struct SelftestCalls {
  std::function<void(const std::string& png_path)> start;  // lv_selftest_start
  std::function<std::string()> result;                     // lv_selftest_result, "" for none
  static SelftestCalls linked();
};

// 15 s after the start the self-test runs; 8 s later its verdict goes into
// selftest.txt beside the picture as "selftest: <result>\n".
void selftest_thread(const std::string& picture_path, const SelftestCalls& calls,
                     const Sleeper& sleep);

// A check 15 s after the start and then 21,615 s after each check; never returns.
[[noreturn]] void update_timer(const std::function<void()>& check, const Sleeper& sleep);

Sleeper real_sleep();

}  // namespace lv::app
