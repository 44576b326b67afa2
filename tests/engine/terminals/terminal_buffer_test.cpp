// A terminal's event buffer and subscribers without a shell: the 1 MiB
// limit that never drops the newest event, replay after a seq, the exit
// ending every stream, and a subscriber that went away.
#include "engine/terminals/terminal.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"

namespace tessarin::engine::terminals {
namespace {

api::TerminalEvent data(std::uint64_t seq, std::size_t size) {
  return api::terminal_event::Data{seq, std::string(size, 'A')};
}

std::vector<std::uint64_t> buffered_seqs(const Terminal& t) {
  std::vector<std::uint64_t> seqs;
  for (const auto& e : t.buffer) seqs.push_back(std::visit([](const auto& v) { return v.seq; }, e.event));
  return seqs;
}

std::vector<std::uint64_t> drain(rt::Receiver<SubscriberItem>& rx) {
  std::vector<std::uint64_t> seqs;
  while (auto item = rx.try_recv()) seqs.push_back((*item)->find("seq")->as_uint());
  return seqs;
}

struct BufferTest : ::testing::Test {
  Terminal t{"t-1", rt::Instant{}, {}, {}, std::make_shared<InputQueue>(), nullptr};
  void push(api::TerminalEvent e) {
    std::lock_guard lock(t.mu);
    t.push_event_locked(std::move(e), rt::Instant{});
  }
};

TEST_F(BufferTest, TheLimitDropsTheOldestButNeverTheNewest) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> kept;
  };
  const std::vector<Case> cases = {
      {{400'000, 400'000, 248'576}, {1, 2, 3}},           // exactly the limit
      {{400'000, 400'000, 248'577}, {2, 3}},              // one byte over
      {{100, 2'000'000}, {2}},                            // one event alone over the limit stays
      {{100, 2'000'000, 10}, {3}},                        // until the next comes
      {{1'048'560, 16}, {1, 2}},                          // an exit-sized event at the limit
  };
  for (const auto& c : cases) {
    Terminal fresh{"t", rt::Instant{}, {}, {}, nullptr, nullptr};
    std::lock_guard lock(fresh.mu);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) fresh.push_event_locked(data(i + 1, c.sizes[i]), rt::Instant{});
    EXPECT_EQ(buffered_seqs(fresh), c.kept) << c.sizes.size();
    std::size_t sum = 0;
    for (const auto& e : fresh.buffer) sum += e.size;
    EXPECT_EQ(fresh.buffered_size, sum);
    EXPECT_TRUE(fresh.buffered_size <= output_buffer_limit || fresh.buffer.size() == 1);
  }
}

TEST_F(BufferTest, SubscribersGetTheRestOnceAndTheExitEndsThem) {
  push(data(1, 4));
  push(data(2, 4));
  rt::Receiver<SubscriberItem> all, after, gone;
  {
    std::lock_guard lock(t.mu);
    all = t.subscribe_locked(0, rt::Instant{});
    after = t.subscribe_locked(2, rt::Instant{});
    gone = t.subscribe_locked(1, rt::Instant{});
  }
  gone = rt::Receiver<SubscriberItem>{};  // went away
  push(data(3, 4));
  push(api::terminal_event::Exit{4, 3});
  EXPECT_EQ(drain(all), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(drain(after), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_TRUE(all.is_closed());
  EXPECT_TRUE(after.is_closed());
  std::lock_guard lock(t.mu);
  EXPECT_TRUE(t.exited);
  EXPECT_TRUE(t.subscribers.empty());
  // After the exit: the replay, then the end.
  auto late = t.subscribe_locked(3, rt::Instant{});
  EXPECT_EQ(drain(late), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(late.is_closed());
}

TEST_F(BufferTest, KillEndsTheStreamsWithoutAnExit) {
  rt::Receiver<SubscriberItem> rx;
  {
    std::lock_guard lock(t.mu);
    rx = t.subscribe_locked(0, rt::Instant{});
  }
  push(data(1, 4));
  t.kill();
  EXPECT_EQ(drain(rx), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(rx.is_closed());
  std::lock_guard lock(t.mu);
  EXPECT_FALSE(t.exited);
}

}  // namespace
}  // namespace tessarin::engine::terminals
