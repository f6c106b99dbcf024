/*
 * Tests BoundedQueue's refusal when full, its blocking push, first-in first-out order, and how
 * close() ends waiting pops.
 */
#include "engine/proto/feedhost/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lv::feedhost {
namespace {

TEST(BoundedQueue, OfferRefusesWhenFullAndPushWaitsForRoom) {
  BoundedQueue<int> q(60);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(q.offer(i));
  EXPECT_FALSE(q.offer(60));  // the 61st pending item is dropped
  EXPECT_EQ(q.size(), 60u);

  // The pusher blocks on the full queue until the pop of 0 makes room, so 61 lands behind 59.
  std::thread pusher([&] { EXPECT_TRUE(q.push(61)); });
  EXPECT_EQ(q.pop(), 0);
  pusher.join();
  for (int i = 1; i < 60; ++i) EXPECT_EQ(q.pop(), i);  // first in, first out
  EXPECT_EQ(q.pop(), 61);
}

TEST(BoundedQueue, CloseWakesAWaitingPopAfterTheRestIsTaken) {
  BoundedQueue<int> q(2);
  q.offer(7);
  q.close();
  EXPECT_FALSE(q.offer(8));
  EXPECT_EQ(q.pop(), 7);
  EXPECT_EQ(q.pop(), std::nullopt);

  BoundedQueue<int> waiting(1);
  // Sleeping first lets the popper block on the empty queue, and close() must then wake it with
  // nullopt.
  std::thread popper([&] { EXPECT_EQ(waiting.pop(), std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waiting.close();
  popper.join();
}

}  // namespace
}  // namespace lv::feedhost
