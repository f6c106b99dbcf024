#include "support/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int threads_now() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(Workers, EveryPartOnceFromManyCallersAndNestedCallsWithoutNewThreads) {
  lv::workers::run_parts(4, [](int) {});  // the pool starts
  const int before = threads_now();
  ASSERT_GT(before, 0);
  // Callers on threads of their own, each part splitting again: no part is
  // lost or run twice, and nothing waits forever on a busy pool.
  constexpr int kCallers = 3, kOuter = 5, kInner = 7;
  std::vector<std::atomic<int>> seen(size_t(kCallers * kOuter * kInner));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round)
        lv::workers::run_parts(kOuter, [&](int o) {
          lv::workers::run_parts(kInner, [&](int i) {
            if (round == 0) seen[size_t((c * kOuter + o) * kInner + i)]++;
          });
        });
    });
  for (std::thread& t : callers) t.join();
  for (const std::atomic<int>& n : seen) EXPECT_EQ(n, 1);

  // Thousands of calls later the process has exactly the threads it had.
  std::set<std::thread::id> ran_on;
  std::mutex m;
  for (int i = 0; i < 2000; ++i)
    lv::workers::run_parts(3, [&](int part) {
      (void)part;
      std::lock_guard lock(m);
      ran_on.insert(std::this_thread::get_id());
    });
  EXPECT_EQ(threads_now(), before);
  EXPECT_LE(ran_on.size(), size_t(lv::workers::pool_size()) + 1);
}

TEST(Workers, PartZeroRunsOnTheCallerAndTheLowestFailureIsRethrown) {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id zero;
  lv::workers::run_parts(4, [&](int part) {
    if (part == 0) zero = std::this_thread::get_id();
  });
  EXPECT_EQ(zero, me);

  for (const int parts : {0, 1, 2, 5}) {
    std::atomic<int> ran{0};
    auto fail_odd_and_last = [&](int part) {
      ran++;
      if (part % 2 == 1 || part == parts - 1) throw std::runtime_error(std::to_string(part));
    };
    if (parts == 0) {
      lv::workers::run_parts(parts, fail_odd_and_last);
      EXPECT_EQ(ran, 0);
      continue;
    }
    try {
      lv::workers::run_parts(parts, fail_odd_and_last);
      ADD_FAILURE() << parts << " parts: no failure reached the caller";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), parts == 1 ? "0" : "1") << parts << " parts";
    }
    EXPECT_EQ(ran, parts) << "every part runs even when one fails";
  }
  EXPECT_GE(lv::workers::pool_size(), 1);
}

TEST(WorkersLane, EveryCallOnItsOneThreadWithResultsAndFailuresBackToTheCaller) {
  lv::workers::Lane lane("lane-test");
  const std::thread::id lane_id = lane.run([] { return std::this_thread::get_id(); });
  EXPECT_NE(lane_id, std::this_thread::get_id());
  const int before = threads_now();

  // Callers on threads of their own: every call on the lane's thread, each
  // caller's calls in its order, one call at a time.
  constexpr int kCallers = 4, kCalls = 200;
  std::atomic<int> inside{0}, most_inside{0}, off_lane{0};
  std::vector<std::vector<int>> order(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const int got = lane.run([&, i] {
          const int now = ++inside;
          most_inside = std::max(most_inside.load(), now);
          if (std::this_thread::get_id() != lane_id) off_lane++;
          order[size_t(c)].push_back(i);
          --inside;
          return i * 2;
        });
        if (got != i * 2) off_lane++;
      }
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(off_lane, 0);
  EXPECT_EQ(most_inside, 1);
  for (const std::vector<int>& o : order) {
    ASSERT_EQ(o.size(), size_t(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(o[size_t(i)], i);
  }
  EXPECT_EQ(threads_now(), before);

  // A failure reaches its caller and the lane goes on; a call made from
  // inside a call runs at once instead of waiting on itself.
  EXPECT_THROW(lane.run([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  std::thread::id inner;
  lane.run([&] { lane.run([&] { inner = std::this_thread::get_id(); }); });
  EXPECT_EQ(inner, lane_id);
}

}  // namespace
