// The least-recently-used eviction under its two limits (12 open documents,
// an estimated 80 MiB), what keeps a document open, and a document whose
// save fails: it stays open until it is saved.
#include <fmt/format.h>

#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using namespace std::chrono_literals;
using testing::message;

struct Eviction : testing::HostTest {
  std::shared_ptr<DocHost> host = make_host();

  // Opens "c00", "c01", ... one second apart, dropping the handles.
  void open_chats(int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
      (void)open(*host, fmt::format("c{:02}", i));
      advance(1s);
    }
  }
  std::string open_ids() const {
    std::string out;
    for (const auto& chat : host->open_chats()) out += (out.empty() ? "" : " ") + chat->chat_id;
    return out;
  }
};

TEST_F(Eviction, TwelveSmallDocumentsStayAndAThirteenthClosesTheOldestIdleOne) {
  open_chats(12);
  EXPECT_EQ(host->open_count(), 12u);
  // Every document counts at least 512 KiB: twelve empty ones are 6 MiB.
  EXPECT_EQ(host->estimated_bytes(), 12u * 512 * 1024);
  open_chats(1, 12);
  EXPECT_EQ(host->open_count(), 12u);
  EXPECT_FALSE(open_ids().contains("c00"));
  EXPECT_TRUE(open_ids().contains("c12"));
  // Opened again at once, from what it was saved as.
  auto again = open(*host, "c00");
  EXPECT_EQ(again->doc->meta_chat_id(), "c00");
  EXPECT_FALSE(open_ids().contains("c01"));
}

TEST_F(Eviction, TheMemoryEstimateClosesALargeDocumentBeforeTheCountDoes) {
  for (auto [megabytes, evicted] : {std::pair{14, true}, std::pair{13, false}}) {
    auto old_chat = open(*host, fmt::format("old-{}", megabytes));
    advance(1s);
    (void)open(*host, fmt::format("new-{}", megabytes));
    // 14 MiB estimates 84 MiB with the small one's 512 KiB on top; 13 MiB
    // gives 78.5 MiB, within the budget.
    old_chat->snapshot_bytes = static_cast<std::uint64_t>(megabytes) << 20;
    old_chat.reset();
    host->evict_lru();
    EXPECT_EQ(open_ids().contains(fmt::format("old-{}", megabytes)), !evicted) << megabytes;
    host->forget_chat(fmt::format("old-{}", megabytes));
    host->forget_chat(fmt::format("new-{}", megabytes));
  }
}

TEST_F(Eviction, HeldWatchedAndBusyDocumentsAreNeverClosed) {
  open_chats(12);
  auto held = *host->open_chat("c00");  // an RPC handler still holds it
  auto watched = *host->open_chat("c01");
  auto watch = host->subscribe_transcript(*watched);
  watched.reset();
  auto in_use = (*host->open_chat("c02"))->doc;  // a turn writes into it
  // This device still has to carry out a command of the fourth.
  auto pending = *host->open_chat("c03");
  doc::SessionCommandEntry stop;
  stop.id = "stop-1";
  stop.payload = doc::SessionCommandPayload(doc::command::Interrupt{});
  stop.issued_by = "dev-A";
  ASSERT_TRUE(pending->doc->append_command(stop));
  pending.reset();
  settle();
  // Opening them stamped them; make them the oldest again.
  for (const auto& chat : host->open_chats())
    if (chat->chat_id <= "c03") chat->last_used_ms = 0;
  open_chats(4, 12);
  EXPECT_EQ(host->open_count(), 12u);
  for (auto kept : {"c00", "c01", "c02", "c03"}) EXPECT_TRUE(open_ids().contains(kept)) << kept;
  for (auto closed : {"c04", "c05", "c06", "c07"}) EXPECT_FALSE(open_ids().contains(closed)) << closed;
  // Once carried out, the command no longer keeps the chat open.
  ASSERT_TRUE(store->record_processed_command("stop-1"));
  watch.guard.reset();
  in_use.reset();
  held.reset();
  open_chats(4, 16);
  for (auto closed : {"c00", "c01", "c02", "c03"}) EXPECT_FALSE(open_ids().contains(closed)) << closed;
}

TEST_F(Eviction, EqualUseTimesCloseTheSmallerChatIdFirst) {
  for (auto id : {"b", "a", "c"}) (void)open(*host, id);  // same simulated time
  open_chats(10);
  EXPECT_FALSE(open_ids().contains("a"));
  EXPECT_TRUE(open_ids().contains("b"));
}

TEST_F(Eviction, ADocumentWhoseSaveFailsStaysOpenUntilItIsSaved) {
  // The older generation: the host saves these itself.
  for (int i = 0; i < 13; ++i) registry->set(fmt::format("c{:02}", i), 1);
  open_chats(12);
  auto first = *host->open_chat("c00");
  testing::append(*first->doc, message("unsaved", {}));
  first->last_used_ms = 0;
  first.reset();
  auto& store_spy = watch_store();
  store_spy.fail_snapshot_writes(true);
  open_chats(1, 12);
  settle();
  EXPECT_EQ(host->open_count(), 13u);
  EXPECT_TRUE(open_ids().contains("c00"));
  EXPECT_EQ(testing::stored_messages(*store, "c00"), "-");
  // The next pass, once the store takes writes again.
  store_spy.fail_snapshot_writes(false);
  host->evict_lru();
  EXPECT_EQ(host->open_count(), 12u);
  EXPECT_FALSE(open_ids().contains("c00"));
  EXPECT_EQ(testing::stored_messages(*store, "c00"), "unsaved");
}

TEST_F(Eviction, AChat2DocumentWithUnsavedChangesIsKeptWhileItsSaveFails) {
  open_chats(12);
  auto first = *host->open_chat("c00");
  testing::append(*first->doc, message("unsaved", {}));
  first->last_used_ms = 0;
  first.reset();
  watch_store().fail_snapshot_writes(true);
  open_chats(1, 12);
  EXPECT_TRUE(open_ids().contains("c00"));
  watch_store().fail_snapshot_writes(false);
  // Its snapshot writer retries on its own within a second or so; then
  // the next open closes it.
  advance(1s);
  EXPECT_EQ(testing::stored_messages(*store, "c00"), "unsaved");
  open_chats(1, 13);
  EXPECT_FALSE(open_ids().contains("c00"));
}

}  // namespace
}  // namespace tessarin::engine::dochost
