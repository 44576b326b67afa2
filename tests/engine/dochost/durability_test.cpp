// Every acknowledged change is durable whatever the sync configuration:
// without a sync service a chat's changes go to the outbox until a snapshot
// covers them, a load puts back what a crash left there, an adoption takes
// them into the older document, and `DocHost::durable` answers only once a
// change is stored. The crash test kills a real process on top of this.
#include <fmt/format.h>

#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using namespace std::chrono_literals;
using testing::durable_messages;
using testing::message;
using testing::message_ids;
using testing::snapshot_of;
using testing::stored_messages;

struct LocalJournal : testing::HostTest {
  Result<void> durable(DocHost& host, const std::shared_ptr<OpenChat>& chat) {
    return rt::block_on(runtime, host.durable(chat));
  }
  std::size_t outbox_rows(std::string_view chat_id) { return store->load_outbox(chat_id)->size(); }
  // "older": a chat2 chat still in its older form (its adoption waits for a
  // sync service), saved by the host itself; "fresh": a new chat2 chat with
  // its snapshot writer.
  void store_older_chat() {
    registry->set("older", 2);
    ASSERT_TRUE(store->save_snapshot_at("older", snapshot_of({message("base", {})}, "older"), 0, 1));
  }
};

TEST_F(LocalJournal, WithoutSyncAChangeStaysInTheOutboxUntilASnapshotCoversIt) {
  store_older_chat();
  auto host = make_host();
  for (std::string id : {"fresh", "older"}) {
    SCOPED_TRACE(id);
    auto chat = open(*host, id);
    EXPECT_TRUE(chat->local_journal);
    const std::string before = stored_messages(*store, id);
    const std::string prefix = before.empty() ? "" : before + " ";
    testing::append(*chat->doc, message("m1", {}));
    ASSERT_TRUE(durable(*host, chat));
    // Acknowledged before any save: the outbox holds it.
    EXPECT_EQ(stored_messages(*store, id), before);
    EXPECT_EQ(outbox_rows(id), 1u);
    EXPECT_EQ(durable_messages(*store, id), prefix + "m1");
    // The settle save takes it into the snapshot and drops the row.
    advance(1s);
    EXPECT_EQ(stored_messages(*store, id), prefix + "m1");
    EXPECT_EQ(outbox_rows(id), 0u);
    // A stream of changes keeps the outbox to about a second of them.
    for (int i = 0; i < 30; ++i) {
      testing::append(*chat->doc, message(fmt::format("n{}", i), {}));
      advance(100ms);
    }
    EXPECT_LE(outbox_rows(id), 10u);
    (void)rt::block_on(runtime, host->shutdown());
    EXPECT_EQ(outbox_rows(id), 0u);
    host = make_host();
  }
}

TEST_F(LocalJournal, ALoadPutsBackWhatACrashLeftInTheOutboxAndSavesIt) {
  store_older_chat();
  {
    auto host = make_host();
    for (auto id : {"fresh", "older"}) {
      auto chat = open(*host, id);
      testing::append(*chat->doc, message("acked", {}));
      ASSERT_TRUE(durable(*host, chat));
    }
    // The engine dies here: no settle, no eviction, no shutdown.
  }
  EXPECT_EQ(stored_messages(*store, "fresh"), "");
  auto host = make_host();
  for (auto [id, expected] : {std::pair{"fresh", "acked"}, std::pair{"older", "base acked"}}) {
    SCOPED_TRACE(id);
    auto chat = open(*host, id);
    EXPECT_EQ(message_ids(*chat->doc), expected);
    // Saved by the load itself, which dropped the rows.
    EXPECT_EQ(stored_messages(*store, id), expected);
    EXPECT_EQ(outbox_rows(id), 0u);
  }
}

TEST_F(LocalJournal, AnOutboxSeededForARoomKeepsItsRowsWithoutSync) {
  { (void)open(*make_host(/*with_edge=*/true), "c"); }
  const auto seeded = outbox_rows("c");
  ASSERT_GT(seeded, 0u);
  auto host = make_host();
  auto chat = open(*host, "c");
  testing::append(*chat->doc, message("offline", {}));
  ASSERT_TRUE(durable(*host, chat));
  advance(1s);
  EXPECT_EQ(stored_messages(*store, "c"), "offline");
  // The room has not acknowledged them: they wait for it.
  EXPECT_EQ(outbox_rows("c"), seeded + 1);
}

TEST_F(LocalJournal, AnAdoptionTakesWhatChangedWithoutSyncIntoTheOlderDocument) {
  store_older_chat();
  {
    auto host = make_host();
    auto chat = open(*host, "older");
    testing::append(*chat->doc, message("offline", {}));
    ASSERT_TRUE(chat->doc->append_command(testing::command("mine", "dev-A", doc::CommandStatus::Pending)));
    ASSERT_TRUE(durable(*host, chat));
  }
  // Then a sync service is configured: the chat is adopted.
  auto host = make_host(/*with_edge=*/true);
  auto chat = open(*host, "older");
  EXPECT_EQ(message_ids(**doc::ChatDoc::load(**store->load_snapshot("older.pre-chat2"))), "base offline");
  EXPECT_EQ(message_ids(*chat->doc), "");
  EXPECT_EQ(testing::command_ids(*chat->doc), std::vector<std::string>{"mine"});
  // The outbox holds the fresh document's history, nothing of the older one.
  auto replayed = doc::ChatDoc();
  auto rows = store->load_outbox("older");
  ASSERT_TRUE(rows);
  for (const auto& batch : *rows) ASSERT_TRUE(replayed.document().import(batch.bytes));
  EXPECT_EQ(message_ids(replayed), "");
  EXPECT_EQ(testing::command_ids(replayed), std::vector<std::string>{"mine"});
}

TEST_F(LocalJournal, DurableAnswersOnlyOnceTheChangeIsStored) {
  registry->set("s2", 1);
  auto host = make_host();
  auto& spy = watch_store();
  for (std::string id : {"fresh", "s2"}) {
    SCOPED_TRACE(id);
    auto chat = open(*host, id);
    // The outbox refuses the batch: a snapshot saved at once holds it.
    spy.fail_outbox_writes(true);
    testing::append(*chat->doc, message("m1", {}));
    ASSERT_TRUE(durable(*host, chat));
    EXPECT_EQ(stored_messages(*store, id), "m1");
    EXPECT_FALSE(chat->storage_failed);
    EXPECT_EQ(chat->retained_batch_count(), 0u);
    // Nothing takes the change: no acknowledgement, and the chat stays open.
    spy.fail_snapshot_writes(true);
    testing::append(*chat->doc, message("m2", {}));
    EXPECT_FALSE(durable(*host, chat));
    EXPECT_EQ(durable_messages(*store, id), "m1");
    spy.fail_snapshot_writes(false);
    spy.fail_outbox_writes(false);
    ASSERT_TRUE(durable(*host, chat));
    EXPECT_EQ(durable_messages(*store, id), "m1 m2");
    EXPECT_FALSE(chat->storage_failed);
  }
}

TEST_F(LocalJournal, ANewChatWhoseFirstSnapshotFailsIsNotAcknowledgedUntilItIsStored) {
  auto host = make_host();
  auto& spy = watch_store();
  spy.fail_snapshot_writes(true);
  auto chat = open(*host, "c");
  // The store owes the snapshot: the chat's first change goes with it.
  EXPECT_TRUE(store->owes_first_snapshot("c"));
  testing::append(*chat->doc, message("m1", {}));
  EXPECT_FALSE(durable(*host, chat));
  spy.fail_snapshot_writes(false);
  // Its snapshot writer stores it within the second.
  advance(1s);
  EXPECT_EQ(stored_messages(*store, "c"), "m1");
  EXPECT_FALSE(chat->storage_failed);
  EXPECT_EQ(outbox_rows("c"), 0u);
  ASSERT_TRUE(durable(*host, chat));
}

}  // namespace
}  // namespace tessarin::engine::dochost
