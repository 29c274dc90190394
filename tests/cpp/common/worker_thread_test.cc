// Worker threads on std::thread and the job slot that hands a job between owner and thread.
#include "velmora/common/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "velmora/common/worker_slot.h"

namespace velmora {
namespace {

TEST(WorkerThread, BodyReleasesWhatItHoldsBeforeJoinReports) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> go = false;
  auto worker = std_thread_factory()(
      [held = std::move(held), &go] {
        while (!go) std::this_thread::yield();
      },
      "w", true);
  EXPECT_TRUE(worker->join_for(0));  // not started: nothing to wait for
  worker->start();
  EXPECT_TRUE(worker->is_alive());
  EXPECT_FALSE(worker->join_for(0.01));
  go = true;
  ASSERT_TRUE(worker->join_for(5));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(worker->is_alive());
  EXPECT_EQ(worker->error(), nullptr);
  EXPECT_THROW(worker->start(), Error);
}

TEST(WorkerThread, WhatTheBodyThrowsIsStoredForTheJoiner) {
  auto worker = std_thread_factory()([] { throw std::invalid_argument("bad step"); }, "w", false);
  worker->start();
  worker->join();
  ASSERT_NE(worker->error(), nullptr);
  EXPECT_THROW(std::rethrow_exception(worker->error()), std::invalid_argument);
}

TEST(WorkerThread, HandleDroppedWhileRunningLeavesTheBodyToFinish) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> go = false;
  {
    auto worker = std_thread_factory()(
        [done, &go] {
          while (!go) std::this_thread::yield();
          *done = true;
        },
        "w", true);
    worker->start();
  }
  go = true;
  for (int i = 0; i < 5000 && !*done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*done);
}

struct Job : WorkerJob {
  bool released = false;
};

// An error of the running job ends it: the owner is idle again and the thread releases it.
TEST(WorkerSlot, ErrorOfTheRunningJobEndsItAndTheThreadReleases) {
  WorkerSlot<Job> slot;
  auto job = std::make_shared<Job>();
  slot.start(
      job, std_thread_factory(), [] {}, "w", true);
  auto end = slot.run_loop(job, [] { throw std::runtime_error("read failed"); });
  EXPECT_TRUE(end.failed && end.owned);
  EXPECT_EQ(end.error, "read failed");
  EXPECT_FALSE(slot.running);
  EXPECT_EQ(slot.job(), nullptr);
  EXPECT_TRUE(slot.finish(job, end));
}

// The process's exit refusing the body a call ends the thread unreported: handlers of errors
// and the running job's loop let it pass, and the thread's error is that refusal.
TEST(WorkerSlot, ARefusalOfTheExitPassesEveryHandlerToTheThread) {
  WorkerSlot<Job> slot;
  auto job = std::make_shared<Job>();
  bool handled = false;
  auto worker = std_thread_factory()(
      [&] {
        slot.run_loop(job, [&] {
          const std::exception_ptr error = catching([] { throw ThreadEnds{}; });
          handled = true;
        });
        handled = true;
      },
      "w", false);
  slot.start(
      job, std_thread_factory(), [] {}, "w", true);
  worker->start();
  worker->join();
  EXPECT_FALSE(handled);
  EXPECT_TRUE(slot.running);  // the job was not ended as failed
  EXPECT_TRUE(error_is<ThreadEnds>(worker->error()));
}

// A stop that gave up on the thread leaves the release to the thread, and only to it.
TEST(WorkerSlot, OutlivedJoinHandsTheReleaseToTheThread) {
  WorkerSlot<Job> slot;
  auto job = std::make_shared<Job>();
  slot.start(
      job, std_thread_factory(), [] {}, "w", true);
  slot.running = false;
  EXPECT_FALSE(slot.hand_over(job, /*outlived=*/true));
  auto end = slot.run_loop(job, [] {});
  EXPECT_FALSE(end.failed);
  EXPECT_TRUE(slot.finish(job, end));

  auto finished = std::make_shared<Job>();
  slot.start(
      finished, std_thread_factory(), [] {}, "w", true);
  EXPECT_FALSE(slot.finish(finished, slot.run_loop(finished, [] {})));
  EXPECT_TRUE(slot.hand_over(finished, /*outlived=*/true));  // it had left its loop: caller
}

}  // namespace
}  // namespace velmora
