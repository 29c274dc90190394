// The gate that turns calls away once closed and waits, for a bounded time, for the ones inside.
#include "velmora/common/call_gate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

CallGate::ThreadKey this_thread_key() {
  return static_cast<CallGate::ThreadKey>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

const std::function<bool()> kNeverInterrupted = [] { return false; };

// A thread inside a call of `gate` (entered when this returns) until `go_on`; it then runs
// `then` and leaves.
std::thread call_inside(
    CallGate& gate, std::atomic<bool>& go_on, std::function<void()> then = [] {}) {
  std::atomic<bool> inside = false;
  std::thread caller([&gate, &go_on, &inside, then = std::move(then)] {
    EXPECT_TRUE(gate.enter(this_thread_key));
    inside = true;
    while (!go_on) std::this_thread::yield();
    then();
    gate.leave();
  });
  while (!inside) std::this_thread::yield();
  return caller;
}

TEST(CallGate, ClosingWaitsForTheCallInsideThenTurnsOtherThreadsAway) {
  CallGate gate;
  std::atomic<bool> finish = false, closed = false;
  std::thread caller = call_inside(gate, finish);
  std::thread finisher([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed);  // the closer still waits for the call inside
    finish = true;
  });
  EXPECT_TRUE(gate.close_and_wait(this_thread_key(), 10s, kNeverInterrupted));
  closed = true;
  caller.join();
  finisher.join();
  std::thread late([&] { EXPECT_FALSE(gate.enter(this_thread_key)); });
  late.join();
  EXPECT_TRUE(gate.enter(this_thread_key));  // the closing thread still passes
  gate.leave();
  EXPECT_TRUE(gate.close_and_wait(this_thread_key(), 0s, kNeverInterrupted));
}

TEST(CallGate, ANestedCallOfAThreadInsidePassesAndTheCloserWaitsForTheOuterOne) {
  CallGate gate;
  std::atomic<bool> go_on = false, closed = false;
  std::thread caller = call_inside(gate, go_on, [&] {
    EXPECT_TRUE(gate.enter(this_thread_key));  // the gate has closed meanwhile
    gate.leave();
    EXPECT_FALSE(closed);
  });
  std::thread closer([&] {
    EXPECT_TRUE(gate.close_and_wait(this_thread_key(), 10s, kNeverInterrupted));
    closed = true;
  });
  std::this_thread::sleep_for(20ms);
  go_on = true;
  caller.join();
  closer.join();
  EXPECT_TRUE(closed);
}

TEST(CallGate, ManyCallersAndOneCloserNeverLeaveACallInsideAfterTheClose) {
  CallGate gate;
  std::atomic<int> running = 0;  // calls between enter and leave
  std::atomic<bool> stop = false;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop && gate.enter(this_thread_key)) {
        ++running;
        std::this_thread::yield();
        --running;
        gate.leave();
      }
    });
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gate.close_and_wait(this_thread_key(), 10s, kNeverInterrupted));
  EXPECT_EQ(running.load(), 0);
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(running.load(), 0);
}

TEST(CallGate, TheWaitEndsAtItsLimitOrWhenInterrupted) {
  CallGate gate;
  std::atomic<bool> finish = false;
  std::thread caller = call_inside(gate, finish);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.close_and_wait(this_thread_key(), 100ms, kNeverInterrupted));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  int asked = 0;
  EXPECT_FALSE(gate.close_and_wait(
      this_thread_key(), 1h, [&] { return ++asked == 3; }, 1ms));
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(gate.idle());  // what the end of the process asks once the wait is over
  finish = true;
  caller.join();
  EXPECT_TRUE(gate.idle());
  EXPECT_TRUE(gate.enter(this_thread_key));
  EXPECT_TRUE(gate.idle());  // the closer's own call is not counted
  gate.leave();
}

TEST(CallGate, ClosingWithoutWaitingNamesTheThreadThatStillPasses) {
  CallGate gate;
  gate.close(42);
  EXPECT_TRUE(gate.enter([] { return CallGate::ThreadKey{42}; }));
  gate.leave();
  EXPECT_FALSE(gate.enter(this_thread_key));
  gate.close(this_thread_key());  // the first closer stays
  EXPECT_FALSE(gate.enter(this_thread_key));
  EXPECT_TRUE(gate.closed());
}

TEST(CallGate, AForkedChildCountsOnlyItsOwnThread) {
  CallGate& gate = outside_call_gate();
  std::atomic<bool> finish = false;
  std::thread caller = call_inside(gate, finish);
  const pid_t child = fork();
  if (child == 0) {
    // Only this thread exists here: the closing finds no call inside.
    _exit(gate.close_and_wait(this_thread_key(), 5s, kNeverInterrupted) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  finish = true;
  caller.join();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(gate.closed());
}

TEST(CallGate, OnlyTheFirstClaimsTheClosing) {
  CallGate gate;
  EXPECT_TRUE(gate.claim_closing());
  EXPECT_FALSE(gate.claim_closing());
  EXPECT_EQ(&outside_call_gate(), &outside_call_gate());
}

}  // namespace
}  // namespace velmora
