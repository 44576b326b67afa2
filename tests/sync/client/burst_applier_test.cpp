// A long catch-up's bursts, applied on the blocking pool: in the room's
// order, all of them before finish() answers, one rows_applied event a
// burst, and nothing after a frame that drops the connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "client_fixture.hpp"
#include "sync/chat/burst_applier.hpp"

namespace tessarin::sync {
namespace {

struct BurstApplierTest : testing::ClientFixture {
  static std::string bytes_of(std::uint64_t seq) { return fmt::format("r{}", seq); }
  static ChatFrame row(std::uint64_t seq, std::string_view header = {}) {
    const std::string text = header.empty() ? fmt::format(R"({{"seq":{}}})", seq) : std::string(header);
    return *split_frame(encode_frame(frame_kind::row, text, bytes_of(seq)));
  }
  static std::vector<ChatFrame> rows(std::uint64_t first, std::uint64_t last) {
    std::vector<ChatFrame> out;
    for (auto seq = first; seq <= last; ++seq) out.push_back(row(seq));
    return out;
  }
  bool finished(BurstApplier& applier) {
    auto wait = [&applier]() -> rt::Awaitable<bool> { co_return co_await applier.finish(); };
    auto handle = start(wait);
    return *finish(handle);
  }
  std::vector<std::uint64_t> applied_seqs() const {
    std::lock_guard lock(sink->mutex);
    std::vector<std::uint64_t> out;
    for (const auto& r : sink->rows) {
      EXPECT_TRUE(r.replay);
      EXPECT_EQ(r.bytes, bytes_of(r.seq));
      out.push_back(r.seq);
    }
    return out;
  }
  std::size_t rows_applied_events() {
    const auto kinds = drain_events();
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), chat_event::rows_applied));
  }
  static std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto seq = first; seq <= last; ++seq) out.push_back(seq);
    return out;
  }
};

TEST_F(BurstApplierTest, AppliesEveryBurstInOrderBeforeFinishing) {
  BurstApplier applier(*client);
  for (std::uint64_t b = 0; b < 6; ++b) applier.add(rows(b * 100 + 1, b * 100 + 100));
  EXPECT_TRUE(finished(applier));
  EXPECT_EQ(applied_seqs(), range(1, 600));
  EXPECT_EQ(client->status().cursor, 600u);
  EXPECT_EQ(rows_applied_events(), 6u);
  EXPECT_FALSE(applier.failed());
  // Nothing queued: finishing again answers at once.
  EXPECT_TRUE(finished(applier));
}

TEST_F(BurstApplierTest, AFrameThatDropsTheConnectionStopsEverythingAfterIt) {
  BurstApplier applier(*client);
  applier.add(rows(1, 100));
  auto second = rows(101, 150);
  second.push_back(row(151, R"({"device":"no seq"})"));
  for (auto& r : rows(152, 200)) second.push_back(std::move(r));
  applier.add(std::move(second));
  applier.add(rows(201, 300));
  EXPECT_FALSE(finished(applier));
  EXPECT_TRUE(applier.failed());
  EXPECT_EQ(applied_seqs(), range(1, 150));
  EXPECT_EQ(client->status().cursor, 150u);
  // Bursts added after the failure are dropped too.
  applier.add(rows(301, 310));
  EXPECT_FALSE(finished(applier));
  EXPECT_EQ(applied_seqs(), range(1, 150));
}

// The same frames applied one by one, as a short catch-up applies them on
// the worker, leave the same rows and the same state: a row refused for
// missing history, a gap and the rows after both.
TEST_F(BurstApplierTest, LeavesWhatApplyingEachFrameAloneLeaves) {
  auto frames = [] {
    std::vector<std::vector<ChatFrame>> bursts{rows(1, 100), rows(101, 180), rows(182, 260)};
    bursts[1].push_back(row(181, R"({"seq":181,"device":"d","batchId":"b"})"));
    return bursts;
  };
  auto alone_sink = std::make_shared<testing::RecordingSink>();
  auto [alone, alone_inbox] = ChatClient::create(alone_sink, {.executor = ex, .clock = clock, .start_cursor = 0, .http = {}});
  sink->park_seqs = alone_sink->park_seqs = {120};
  for (auto& burst : frames())
    for (auto& f : burst) EXPECT_TRUE(alone.apply_server_frame(std::move(f), true));

  BurstApplier applier(*client);
  for (auto& burst : frames()) applier.add(std::move(burst));
  EXPECT_TRUE(finished(applier));

  auto rows_of = [](testing::RecordingSink& s) {
    std::lock_guard lock(s.mutex);
    std::vector<std::string> out;
    for (const auto& r : s.rows) out.push_back(fmt::format("{}@{}{}", r.bytes, r.seq, r.replay ? "" : " live"));
    return out;
  };
  EXPECT_EQ(rows_of(*sink), rows_of(*alone_sink));
  auto summary = [](const ChatClient& c) {
    return c.with_state([](ChatSyncState& s) {
      return std::vector<std::uint64_t>{s.cursor, s.gap, s.gap_count, s.missing_history, s.missing_history_count,
                                        s.checkpoint_refresh_generation, s.cursor_witness ? s.cursor_witness->seq : 0};
    });
  };
  EXPECT_EQ(summary(*client), summary(alone));
  EXPECT_EQ(summary(alone)[0], 119u) << "the refused row holds the cursor";
}

}  // namespace
}  // namespace tessarin::sync
