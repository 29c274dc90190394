// The unbounded FIFO shared by capture threads and workers.
#include "velmora/common/blocking_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
