// When changes reach the docs store: the snapshot writer's coalescing on
// the injectable clock (an ordinary change one second after the first of
// its burst, an urgent one at once), its retries, and the host's settle
// step, which saves every changed chat whatever its sync, so that a crash
// loses nothing.
#include <fmt/format.h>

#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using namespace std::chrono_literals;
using testing::message;
using testing::stored_messages;

struct Persistence : testing::HostTest {
  std::shared_ptr<doc::ChatDoc> doc = testing::chat_doc("c");

  std::shared_ptr<ChatPersistence> writer(std::uint64_t cursor = 0) {
    return ChatPersistence::open(doc, store, "c", cursor, {runtime.executor(), &clock, nullptr});
  }
};

TEST_F(Persistence, ABurstIsWrittenOnceOneSecondAfterItsFirstChange) {
  auto& spy = watch_store();
  auto w = writer();
  for (int i = 0; i < 10; ++i) {
    w->note_change(false);
    advance(20ms);
  }
  EXPECT_EQ(spy.writes("c"), 0);
  advance(780ms);
  EXPECT_EQ(spy.writes("c"), 0);
  advance(20ms);
  EXPECT_EQ(spy.writes("c"), 1);
  EXPECT_TRUE(w->all_saved());
  // Nothing new: nothing written.
  advance(5s);
  EXPECT_EQ(spy.writes("c"), 1);
  EXPECT_GT(w->last_size(), 0u);
}

TEST_F(Persistence, AnUrgentChangeIsWrittenWithoutTheWaitAndCarriesTheCursor) {
  auto& spy = watch_store();
  auto w = writer();
  w->note_change(false);
  advance(100ms);
  w->replace_cursor(42);  // a new cursor is urgent
  settle();
  EXPECT_EQ(spy.writes("c"), 1);
  auto row = *store->load_snapshot_with_cursor("c");
  EXPECT_EQ(row->cursor, 42);
  EXPECT_EQ(row->epoch, 2);
  EXPECT_TRUE(*store->snapshot_cursor_verified("c"));
  // A raise below the cursor keeps it but still counts as a change.
  w->raise_cursor(7);
  settle();
  EXPECT_EQ(w->cursor(), 42u);
  EXPECT_EQ(spy.writes("c"), 2);
  // Replacing it with the same value is an ordinary change.
  w->replace_cursor(42);
  settle();
  EXPECT_EQ(spy.writes("c"), 2);
  advance(1s);
  EXPECT_EQ(spy.writes("c"), 3);
}

TEST_F(Persistence, AFailedWriteIsRetriedEverySecondWhileTheChatIsOpen) {
  auto& spy = watch_store();
  auto w = writer();
  spy.fail_snapshot_writes(true);
  w->note_change(false);
  advance(1s);
  advance(1s);
  EXPECT_FALSE(w->all_saved());
  EXPECT_FALSE(*store->has_snapshot("c"));
  spy.fail_snapshot_writes(false);
  advance(1s);
  EXPECT_TRUE(w->all_saved());
  EXPECT_TRUE(*store->has_snapshot("c"));

  // Closing the chat ends the retries.
  spy.fail_snapshot_writes(true);
  testing::append(*doc, message("m", {}));
  w->note_change(false);
  advance(1s);
  w.reset();
  spy.fail_snapshot_writes(false);
  advance(3s);
  EXPECT_EQ(stored_messages(*store, "c"), "");
}

TEST_F(Persistence, OnlyAVerifiedCursorIsKeptAndAGoneDocumentIsNotWritten) {
  ASSERT_TRUE(store->save_snapshot_at("c", *doc->export_snapshot(), 9, 2));
  EXPECT_EQ(writer(9)->cursor(), 0u);
  ASSERT_TRUE(store->save_snapshot_verified("c", *doc->export_snapshot(), 9, 2));
  auto w = writer(9);
  EXPECT_EQ(w->cursor(), 9u);
  auto& spy = watch_store();
  w->note_change(true);
  doc.reset();
  settle();
  EXPECT_EQ(spy.writes("c"), 0);
}

TEST_F(Persistence, WithoutARuntimeEveryChangeIsWrittenAtOnce) {
  auto& spy = watch_store();
  auto w = ChatPersistence::open(doc, store, "c", 0, {});
  EXPECT_FALSE(w->has_worker());
  w->note_change(false);
  w->note_change(false);
  EXPECT_EQ(spy.writes("c"), 2);
}

struct Settle : testing::HostTest {};

TEST_F(Settle, EveryChangedChatIsSavedOneSecondAfterTheFirstChangeOfABurst) {
  registry->set("s2", 1);
  auto host = make_host();  // no sync service
  auto& spy = watch_store();
  for (auto id : {"chat2", "s2"}) {
    auto chat = open(*host, id);
    auto before = spy.writes(id);
    for (int i = 0; i < 10; ++i) {
      testing::append(*chat->doc, message(fmt::format("m{}", i), {}));
      advance(50ms);
    }
    EXPECT_EQ(spy.writes(id), before) << id;
    advance(500ms);
    EXPECT_EQ(spy.writes(id), before + 1) << id;
    EXPECT_EQ(stored_messages(*store, id), "m0 m1 m2 m3 m4 m5 m6 m7 m8 m9") << id;
    // A stream of changes settles about once a second, not only at its end.
    for (int i = 0; i < 30; ++i) {
      testing::append(*chat->doc, message(fmt::format("n{}", i), {}));
      advance(100ms);
    }
    EXPECT_GE(spy.writes(id), before + 3) << id;
    EXPECT_LE(spy.writes(id), before + 5) << id;
  }
}

TEST_F(Settle, ACrashAfterTheSettleLosesNothingAndShutdownSavesTheRest) {
  registry->set("s2", 1);
  {
    auto host = make_host();
    for (auto id : {"chat2", "s2"}) testing::append(*open(*host, id)->doc, message("saved", {}));
    advance(1s);
    // The engine dies here: no shutdown, no eviction.
  }
  {
    auto host = make_host();
    for (auto id : {"chat2", "s2"}) {
      auto chat = open(*host, id);
      EXPECT_EQ(chat->doc->read_messages()->size(), 1u) << id;
      testing::append(*chat->doc, message("at-shutdown", {}));
    }
    (void)rt::block_on(runtime, host->shutdown());
    EXPECT_EQ(host->open_count(), 0u);
  }
  for (auto id : {"chat2", "s2"}) EXPECT_EQ(stored_messages(*store, id), "saved at-shutdown") << id;
}

}  // namespace
}  // namespace tessarin::engine::dochost
