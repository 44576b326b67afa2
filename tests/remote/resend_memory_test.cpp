// The host's memory of resendable calls on the simulated clock: one run per
// device and key whatever the outcome, a resend that waits for a run under
// way, outcomes forgotten after their time, and a bounded table.
#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "remote/resend_memory.hpp"
#include "support/eventually.hpp"

namespace tessarin::remote {
namespace {

using namespace std::chrono_literals;

// Each piece of work answers with the number of its run, so an answer shows where it came from: a
// new number means the work ran, a repeated one that a remembered outcome was returned.
struct ResendMemoryTest : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::SimClock clock;
  rt::TaskTracker tasks;
  // Atomic because the work counts on the runtime's threads while the test reads from its own.
  std::atomic<int> runs{0};
  // Opened by the test for the calls that wait for it.
  rt::WatchSender<bool> gate{true};

  // The work holds a pointer to this fixture, so runs still waiting at the gate are stopped and
  // waited for before the gate and the counter are destroyed.
  ~ResendMemoryTest() override {
    tasks.abort_all();
    (void)rt::block_on(runtime, tasks.wait());
  }

  ResendMemory::Work work(bool fail = false) {
    return [this, fail]() -> rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> {
      // Counted before the wait at the gate, so a test can tell that a run has started while it is
      // still held there.
      const int run = ++runs;
      auto open = gate.subscribe();
      while (!open.get())
        if (!co_await open.next()) break;
      if (fail) co_return rpc::rpc_fail(rpc::RpcError::message("refused " + std::to_string(run)));
      co_return rpc::RpcReply(json::Value(run));
    };
  }
  // Work is built for each call, resends included; whether it is ever started is up to the memory.
  // The memory must outlive the returned handle.
  rt::JoinHandle<rpc::RpcResult<rpc::RpcReply>> start(ResendMemory& memory, std::string device, std::string key,
                                                      bool fail = false) {
    return rt::spawn(runtime.executor(), memory.run(device, key, work(fail)));
  }
  std::string text(rpc::RpcResult<rpc::RpcReply> reply) {
    if (!reply) return "err: " + reply.error().text();
    return json::write(std::get<json::Value>(*reply));
  }
  std::string run(ResendMemory& memory, std::string device, std::string key, bool fail = false) {
    auto h = start(memory, std::move(device), std::move(key), fail);
    return text(rt::block_on(runtime, h.join()).value());
  }
};

TEST_F(ResendMemoryTest, OneRunPerDeviceAndKeyWhateverItsOutcome) {
  ResendMemory memory(clock, tasks);
  struct Case {
    std::string device, key;
    bool fail;
    std::string answer;
  };
  // In the third row the work would fail, but "1" comes back as it is never started. In the same
  // way d1's "b" keeps its error 3 although the resend would succeed.
  const std::vector<Case> cases = {
      {"d1", "a", false, "1"},        {"d1", "a", false, "1"},  {"d1", "a", true, "1"},
      {"d2", "a", false, "2"},        {"d1", "b", true, "err: refused 3"},
      {"d1", "b", false, "err: refused 3"}, {"d2", "a", false, "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(memory, c.device, c.key, c.fail), c.answer) << c.device << " " << c.key;
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(memory.size(), 3u);
}

TEST_F(ResendMemoryTest, AResendWaitsForTheRunUnderWayEvenWhenTheFirstCallerLeft) {
  ResendMemory memory(clock, tasks);
  gate.send(false);
  auto first = start(memory, "d1", "a");
  // Without this wait the abort could come before the run had started, and the test would show
  // nothing about a run outliving its caller.
  ASSERT_TRUE(test::eventually([&] { return runs.load() == 1; }));
  // The first caller goes (its link was cut); the run goes on.
  first.abort();
  auto resend = start(memory, "d1", "a");
  auto again = start(memory, "d1", "a");
  EXPECT_FALSE(test::eventually([&] { return resend.is_finished(); }, 100ms));
  gate.send(true);
  EXPECT_EQ(text(rt::block_on(runtime, resend.join()).value()), "1");
  EXPECT_EQ(text(rt::block_on(runtime, again.join()).value()), "1");
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ResendMemoryTest, AnOutcomeIsKeptForItsTimeAndTheTableIsBounded) {
  // At most two calls, each kept for one minute. The outcome is still there after 59 seconds and
  // gone at exactly 60, so the next call is run 2.
  ResendMemory memory(clock, tasks, 2, 1min);
  EXPECT_EQ(run(memory, "d1", "a"), "1");
  clock.advance(59s);
  EXPECT_EQ(run(memory, "d1", "a"), "1");
  clock.advance(1s);
  EXPECT_EQ(run(memory, "d1", "a"), "2");

  // Full: the oldest ended call makes room.
  clock.advance(1s);
  EXPECT_EQ(run(memory, "d1", "b"), "3");
  EXPECT_EQ(memory.size(), 2u);
  // "a" ended a second before "b", so it is the one dropped for "c". That is why "b" still answers
  // 3 below, while "a" has to run again as 5.
  EXPECT_EQ(run(memory, "d1", "c"), "4");
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_EQ(run(memory, "d1", "b"), "3");
  EXPECT_EQ(run(memory, "d1", "a"), "5");

  // Full of calls that still run: a new one runs without being remembered.
  clock.advance(2min);
  gate.send(false);
  auto x = start(memory, "d1", "x");
  auto y = start(memory, "d1", "y");
  // Five runs came before, so 7 means that both x and y are under way and hold the two places.
  ASSERT_TRUE(test::eventually([&] { return runs.load() == 7; }));
  auto z = start(memory, "d1", "z");
  ASSERT_TRUE(test::eventually([&] { return runs.load() == 8; }));
  EXPECT_EQ(memory.size(), 2u);
  gate.send(true);
  EXPECT_EQ(text(rt::block_on(runtime, z.join()).value()), "8");
  // Run 9 and not 8: the outcome of the first z was never stored, so its resend runs again.
  EXPECT_EQ(run(memory, "d1", "z"), "9");
  (void)rt::block_on(runtime, x.join());
  (void)rt::block_on(runtime, y.join());
}

TEST_F(ResendMemoryTest, ARunStoppedWithTheHostTellsWhoWaitsAndIsForgotten) {
  ResendMemory memory(clock, tasks);
  gate.send(false);
  auto waiting = start(memory, "d1", "a");
  ASSERT_TRUE(test::eventually([&] { return runs.load() == 1; }));
  // Stops the run but not the waiting caller, which was spawned outside the tracker and so must be
  // told by an error instead of waiting forever.
  tasks.abort_all();
  EXPECT_EQ(text(rt::block_on(runtime, waiting.join()).value()),
            "err: transport: the call stopped with the host before it ended");
  EXPECT_EQ(memory.size(), 0u);
}

}  // namespace
}  // namespace tessarin::remote
