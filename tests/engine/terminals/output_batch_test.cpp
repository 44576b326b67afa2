// The output task's batching on the simulated clock, fed by hand: a batch
// is due 12 ms after its first bytes were read (not after the task got
// them), takes every chunk read meanwhile, and the exit event follows the
// last batch.
#include "engine/terminals/terminal_output.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/terminals/terminals.hpp"

namespace tessarin::engine::terminals {
namespace {

using namespace std::chrono_literals;

// The next item of a stream, waiting at most 10 s of real time (a guard
// against a hang, not a measured time).
std::optional<api::TerminalEvent> next_event(rt::Runtime& runtime, rt::Receiver<SubscriberItem>& rx) {
  auto item = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 10s, rx.recv()));
  if (!item || !*item) return std::nullopt;
  auto event = json::read_parsed<api::TerminalEvent>(std::move(***item));
  if (!event) return std::nullopt;
  return std::move(*event);
}

TEST(OutputBatch, IsDueTwelveMillisecondsAfterItsFirstReadAndTakesWhatCameMeanwhile) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::SimClock clock;
  auto terminal = std::make_shared<Terminal>("t-1", clock.now(), fs::UniqueFd{}, fs::UniqueFd{}, nullptr, nullptr);
  rt::Receiver<SubscriberItem> rx;
  {
    std::lock_guard lock(terminal->mu);
    rx = terminal->subscribe_locked(0, clock.now());
  }
  auto chunks = rt::unbounded_channel<OutputChunk>();
  auto exit = rt::unbounded_channel<int>();
  auto task = rt::spawn(runtime.executor(), wait_terminal(terminal, {}, std::move(chunks.receiver),
                                                          std::move(exit.receiver), clock));

  // Read 5 ms before the task could take it: due in 7 ms, not 12.
  const auto read_at = clock.now();
  clock.advance(5ms);
  ASSERT_EQ(chunks.sender.try_send(OutputChunk{read_at, "ab"}), rt::TrySend::sent);
  clock.advance(1ms);
  ASSERT_EQ(chunks.sender.try_send(OutputChunk{clock.now(), "cd"}), rt::TrySend::sent);
  clock.advance(5ms);
  EXPECT_FALSE(rx.try_recv()) << "out before its 12 ms";
  clock.advance(1ms);
  auto batch = next_event(runtime, rx);
  ASSERT_TRUE(batch);
  auto* data = std::get_if<api::terminal_event::Data>(&*batch);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->seq, 1u);
  EXPECT_EQ(bytes::base64_decode(data->data), "abcd");

  // The last bytes go out before the exit event, which ends the stream.
  (void)exit.sender.try_send(3);
  ASSERT_EQ(chunks.sender.try_send(OutputChunk{clock.now(), "ef"}), rt::TrySend::sent);
  chunks.sender = {};
  clock.advance(12ms);
  auto last = next_event(runtime, rx);
  ASSERT_TRUE(last);
  ASSERT_TRUE(std::holds_alternative<api::terminal_event::Data>(*last));
  EXPECT_EQ(bytes::base64_decode(std::get<api::terminal_event::Data>(*last).data), "ef");
  auto ended = next_event(runtime, rx);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(std::holds_alternative<api::terminal_event::Exit>(*ended));
  EXPECT_EQ(std::get<api::terminal_event::Exit>(*ended).seq, 3u);
  EXPECT_EQ(std::get<api::terminal_event::Exit>(*ended).exit_code, 3);
  EXPECT_TRUE(rt::block_on(runtime, task.join()));
}

}  // namespace
}  // namespace tessarin::engine::terminals
