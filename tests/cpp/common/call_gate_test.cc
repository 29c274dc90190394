// The gate that turns calls away once closed and waits for the ones inside.
#include "velmora/common/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A thread inside a call of `gate` (entered when this returns) until `go_on`; it then runs
// `then` and leaves.
std::thread call_inside(
    CallGate& gate, std::atomic<bool>& go_on, std::function<void()> then = [] {}) {
  std::atomic<bool> inside = false;
  std::thread caller([&gate, &go_on, &inside, then = std::move(then)] {
    EXPECT_TRUE(gate.enter());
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
  gate.close_and_wait();
  closed = true;
  caller.join();
  finisher.join();
  std::thread late([&] { EXPECT_FALSE(gate.enter()); });
  late.join();
  EXPECT_TRUE(gate.enter());  // the closing thread still passes
  gate.leave();
  gate.close_and_wait();  // already closed: returns at once
}

TEST(CallGate, ANestedCallOfAThreadInsidePassesAndTheCloserWaitsForTheOuterOne) {
  CallGate gate;
  std::atomic<bool> go_on = false, closed = false;
  std::thread caller = call_inside(gate, go_on, [&] {
    EXPECT_TRUE(gate.enter());  // the gate has closed meanwhile
    gate.leave();
    EXPECT_FALSE(closed);
  });
  std::thread closer([&] {
    gate.close_and_wait();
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
      while (!stop && gate.enter()) {
        ++running;
        std::this_thread::yield();
        --running;
        gate.leave();
      }
    });
  }
  std::this_thread::sleep_for(10ms);
  gate.close_and_wait();
  EXPECT_EQ(running.load(), 0);
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(running.load(), 0);
}

TEST(CallGate, OnlyTheFirstClaimsTheClosing) {
  CallGate gate;
  EXPECT_TRUE(gate.claim_closing());
  EXPECT_FALSE(gate.claim_closing());
  EXPECT_EQ(&outside_call_gate(), &outside_call_gate());
}

}  // namespace
}  // namespace velmora
