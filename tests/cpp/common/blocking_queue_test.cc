// The unbounded FIFO shared by capture threads and workers.
#include "velmora/common/blocking_queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace velmora {
namespace {

TEST(BlockingQueue, FifoAcrossThreads) {
  BlockingQueue<int> q;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) q.put(i);
  });
  for (int i = 0; i < 1000; ++i) {
    auto v = q.get(std::chrono::seconds(5));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  producer.join();
  EXPECT_TRUE(q.empty());
}

TEST(BlockingQueue, TimeoutAndWake) {
  BlockingQueue<int> q;
  EXPECT_FALSE(q.get(std::chrono::milliseconds(10)).has_value());
  EXPECT_FALSE(q.try_get().has_value());
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.wake_all();
  });
  EXPECT_FALSE(q.get().has_value());  // woken without an item
  waker.join();
}

// Time-outs whose deadline lies beyond what the clock counts wait like no time-out: the item
// that arrives later is returned, never nothing at once.
TEST(BlockingQueue, TimeoutsBeyondTheClockWait) {
  for (double seconds : {9.2e9, 1e10, 1e300, std::numeric_limits<double>::infinity()}) {
    BlockingQueue<int> q;
    std::thread producer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      q.put(7);
    });
    auto v = q.get(std::chrono::duration<double>(seconds));
    producer.join();
    ASSERT_TRUE(v.has_value()) << seconds;
    EXPECT_EQ(*v, 7);
  }
}

}  // namespace
}  // namespace velmora
