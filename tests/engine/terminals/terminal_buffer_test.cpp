// A terminal's event buffer and subscribers without a shell: the 1 MiB
// limit that never drops the newest event, replay after a seq, the exit
// ending every stream, a subscriber that went away, and one that stopped
// taking its events, which holds no more than the buffer's worth and is
// told where to go on.
#include "engine/terminals/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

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

// A subscription after a seq the terminal has not reached yet (a window
// that kept its view across an engine restart, say): the live events up to
// that seq pass it by as buffered ones do, and it goes on with the next.
TEST_F(BufferTest, ASubscriptionAheadOfTheNewestEventWaitsForTheEventsAfterIt) {
  push(data(1, 4));
  push(data(2, 4));
  rt::Receiver<SubscriberItem> ahead, at_exit;
  {
    std::lock_guard lock(t.mu);
    ahead = t.subscribe_locked(4, rt::Instant{});
    at_exit = t.subscribe_locked(6, rt::Instant{});
  }
  EXPECT_TRUE(drain(ahead).empty());
  push(data(3, 4));
  push(data(4, 4));
  EXPECT_TRUE(drain(ahead).empty());
  push(data(5, 4));
  push(api::terminal_event::Exit{6, 0});
  EXPECT_EQ(drain(ahead), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_TRUE(ahead.is_closed());
  // After the seq of the exit: nothing, and the end.
  EXPECT_TRUE(drain(at_exit).empty());
  EXPECT_TRUE(at_exit.is_closed());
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

// What a subscriber took: the seqs and bytes of its events, and the error
// its stream ended with.
struct Taken {
  std::vector<std::uint64_t> seqs;
  std::size_t bytes = 0;
  std::optional<std::string> error;
};

Taken take_all(rt::Receiver<SubscriberItem>& rx) {
  Taken taken;
  while (auto item = rx.try_recv()) {
    if (!*item) {
      taken.error = item->error().text();
      continue;
    }
    taken.seqs.push_back((*item)->find("seq")->as_uint());
    if (const auto* d = (*item)->find("data")) taken.bytes += d->as_string().size();
  }
  return taken;
}

std::vector<std::uint64_t> seqs_from(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> seqs;
  for (auto s = first; s <= last; ++s) seqs.push_back(s);
  return seqs;
}

TEST_F(BufferTest, AViewerThatStopsTakingHoldsNoMoreThanTheBufferAndIsToldWhereToGoOn) {
  struct Case {
    std::size_t size;      // of every event
    std::uint64_t events;  // pushed while the viewer takes nothing
    std::uint64_t cut;     // the seq whose push ends the viewer
  };
  const std::vector<Case> cases = {
      {100'000, 200, 11},    // ten fit the buffer, the eleventh finds ten held
      {1'048'576, 20, 5},    // each alone fills the buffer: the floor of four
      {3'000'000, 20, 5},    // each alone over the limit
      {1'000, 5'000, 1'049}, // many small ones
  };
  for (const auto& c : cases) {
    Terminal fresh{"t", rt::Instant{}, {}, {}, nullptr, nullptr};
    rt::Receiver<SubscriberItem> stalled;
    {
      std::lock_guard lock(fresh.mu);
      stalled = fresh.subscribe_locked(0, rt::Instant{});
      for (std::uint64_t seq = 1; seq <= c.events; ++seq) fresh.push_event_locked(data(seq, c.size), rt::Instant{});
      EXPECT_TRUE(fresh.subscribers.empty()) << c.size;
    }
    auto taken = take_all(stalled);
    EXPECT_EQ(taken.seqs, seqs_from(1, c.cut - 1)) << c.size;
    EXPECT_EQ(taken.error, fell_behind_text(c.cut - 1)) << c.size;
    EXPECT_LE(taken.bytes, std::max(output_buffer_limit, subscriber_backlog_floor * c.size)) << c.size;
    EXPECT_TRUE(stalled.is_closed());
    // Going on after the seq it was told, once the output went on past
    // what the buffer keeps: the stream names where what is kept begins,
    // and a subscription without afterSeq redraws from there, in order.
    std::lock_guard lock(fresh.mu);
    const auto kept = buffered_seqs(fresh);
    ASSERT_GT(kept.front(), c.cut) << c.size;
    auto again = fresh.subscribe_locked(c.cut - 1, rt::Instant{});
    auto rest = take_all(again);
    EXPECT_TRUE(rest.seqs.empty()) << c.size;
    EXPECT_EQ(rest.error, output_gap_text(c.cut - 1, kept.front())) << c.size;
    EXPECT_TRUE(again.is_closed()) << c.size;
    auto redraw = fresh.subscribe_locked(0, rt::Instant{});
    EXPECT_EQ(take_all(redraw).seqs, kept) << c.size;
    EXPECT_EQ(kept.back(), c.events);
  }
}

TEST_F(BufferTest, ASubscriptionAfterASeqWhoseNextEventIsGoneIsToldWhereTheBufferBegins) {
  // Seqs 1 to 4 dropped: the buffer keeps 5 to 8.
  for (std::uint64_t seq = 1; seq <= 8; ++seq) push(data(seq, 262'000));
  ASSERT_EQ(buffered_seqs(t), (std::vector<std::uint64_t>{5, 6, 7, 8}));
  struct Case {
    std::uint64_t after;
    std::vector<std::uint64_t> seqs;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {0, {5, 6, 7, 8}, std::nullopt},  // no afterSeq: what is kept
      {1, {}, output_gap_text(1, 5)},
      {3, {}, output_gap_text(3, 5)},
      {4, {5, 6, 7, 8}, std::nullopt},  // the next event is the oldest kept
      {6, {7, 8}, std::nullopt},
      {8, {}, std::nullopt},
      {20, {}, std::nullopt},
  };
  for (bool exited : {false, true}) {
    if (exited) push(api::terminal_event::Exit{9, 0});
    for (const auto& c : cases) {
      rt::Receiver<SubscriberItem> rx;
      {
        std::lock_guard lock(t.mu);
        rx = t.subscribe_locked(c.after, rt::Instant{});
      }
      auto taken = take_all(rx);
      auto want = c.seqs;
      if (exited && !c.error && c.after < 9) want.push_back(9);
      EXPECT_EQ(taken.seqs, want) << c.after << (exited ? " exited" : "");
      EXPECT_EQ(taken.error, c.error) << c.after << (exited ? " exited" : "");
      // A gap ends the stream at once; otherwise it follows until the exit.
      EXPECT_EQ(rx.is_closed(), exited || c.error.has_value()) << c.after;
    }
  }
}

TEST_F(BufferTest, TheEventAfterTheCutIsStillBufferedWhenTheViewerComesBack) {
  rt::Receiver<SubscriberItem> stalled;
  {
    std::lock_guard lock(t.mu);
    stalled = t.subscribe_locked(0, rt::Instant{});
  }
  for (std::uint64_t seq = 1; seq <= 11; ++seq) push(data(seq, 100'000));
  auto taken = take_all(stalled);
  ASSERT_EQ(taken.error, fell_behind_text(10));
  std::lock_guard lock(t.mu);
  auto again = t.subscribe_locked(10, rt::Instant{});
  EXPECT_EQ(take_all(again).seqs, std::vector<std::uint64_t>{11});
  // The seqs taken before and after join with no gap and no repeat.
  EXPECT_EQ(taken.seqs, seqs_from(1, 10));
}

TEST_F(BufferTest, AViewerThatKeepsUpIsNeverCutAndAStalledOneDoesNotHoldItUp) {
  rt::Receiver<SubscriberItem> reading, stalled;
  {
    std::lock_guard lock(t.mu);
    reading = t.subscribe_locked(0, rt::Instant{});
    stalled = t.subscribe_locked(0, rt::Instant{});
  }
  Taken got;
  for (std::uint64_t seq = 1; seq <= 50; ++seq) {
    // Events each over the limit: one taken before the next comes is no
    // backlog at all.
    push(data(seq, 2'000'000));
    auto step = take_all(reading);
    got.seqs.insert(got.seqs.end(), step.seqs.begin(), step.seqs.end());
    EXPECT_FALSE(step.error) << *step.error;
  }
  push(api::terminal_event::Exit{51, 0});
  auto last = take_all(reading);
  got.seqs.insert(got.seqs.end(), last.seqs.begin(), last.seqs.end());
  EXPECT_EQ(got.seqs, seqs_from(1, 51));
  EXPECT_TRUE(reading.is_closed());
  auto behind = take_all(stalled);
  EXPECT_EQ(behind.seqs, seqs_from(1, subscriber_backlog_floor));
  EXPECT_EQ(behind.error, fell_behind_text(subscriber_backlog_floor));
}

TEST_F(BufferTest, AReplayOfTheWholeBufferIsNoBacklogYet) {
  for (std::uint64_t seq = 1; seq <= 10; ++seq) push(data(seq, 100'000));
  rt::Receiver<SubscriberItem> rx;
  {
    std::lock_guard lock(t.mu);
    rx = t.subscribe_locked(0, rt::Instant{});
  }
  // It took one of the replayed events before the next came; the one it
  // holds less makes room for the new event.
  ASSERT_TRUE(rx.try_recv());
  push(data(11, 100'000));
  auto taken = take_all(rx);
  EXPECT_FALSE(taken.error);
  EXPECT_EQ(taken.seqs, seqs_from(2, 11));
}

}  // namespace
}  // namespace tessarin::engine::terminals
