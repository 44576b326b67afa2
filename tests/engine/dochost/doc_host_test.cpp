// Opening, adopting and releasing chat documents: what a load decides for
// each room generation, the outbox replay and seeding, focus, forgetting a
// chat, and a change that reaches the durable outbox.
#include <thread>

#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using testing::message;
using testing::stored_messages;
using testing::text;

using testing::command;
using testing::command_ids;
using testing::snapshot_of;

struct DocHostOpen : testing::HostTest {};

TEST_F(DocHostOpen, NewChatsOpenByTheirRoomGeneration) {
  auto host = make_host();
  registry->set("c-s2", 1);

  // No row and no snapshot: a chat2 document, stored at epoch 2, cursor 0.
  auto fresh = open(*host, "c-new");
  EXPECT_EQ(fresh->room_gen, 2u);
  EXPECT_TRUE(fresh->persistence);
  auto row = store->load_snapshot_with_cursor("c-new");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->epoch, 2);
  EXPECT_EQ((*row)->cursor, 0);
  EXPECT_EQ(fresh->doc->meta_chat_id(), "c-new");

  // A row of the older generation and no snapshot: nothing stored yet.
  auto older = open(*host, "c-s2");
  EXPECT_EQ(older->room_gen, 1u);
  EXPECT_FALSE(older->persistence);
  EXPECT_FALSE(*store->has_snapshot("c-s2"));

  // Open again: the same document, no second load.
  EXPECT_EQ(open(*host, "c-new"), fresh);
  EXPECT_EQ(host->document_loads(), 2u);
  EXPECT_EQ(host->open_count(), 2u);
  EXPECT_TRUE(registry->flips.empty());
}

TEST_F(DocHostOpen, AnInterruptedFlipIsCompletedFromTheStoredEpoch) {
  registry->set("c", 1);
  ASSERT_TRUE(store->save_snapshot_at("c", snapshot_of({message("m1", {})}), 7, 2));
  auto host = make_host();
  auto chat = open(*host, "c");
  EXPECT_EQ(chat->room_gen, 2u);
  EXPECT_EQ(registry->flips, std::vector<std::string>{"c"});
  EXPECT_EQ(*registry->rows["c"].room_gen, 2u);
  EXPECT_EQ(chat->doc->read_messages()->size(), 1u);
}

TEST_F(DocHostOpen, AdoptionKeepsARollbackCopyAndOnlyThisDevicesPendingCommands) {
  registry->set("c", 2);
  auto old = testing::chat_doc("c");
  testing::append(*old, message("old-message", {}));
  ASSERT_TRUE(old->append_command(command("mine", "dev-A", doc::CommandStatus::Pending)));
  ASSERT_TRUE(old->append_command(command("theirs", "dev-B", doc::CommandStatus::Pending)));
  ASSERT_TRUE(old->append_command(command("done", "dev-A", doc::CommandStatus::Applied)));
  auto old_bytes = *old->export_snapshot();
  ASSERT_TRUE(store->save_snapshot_at("c", old_bytes, 0, 1));

  {
    auto host = make_host(/*with_edge=*/true);
    auto chat = open(*host, "c");
    EXPECT_EQ(chat->room_gen, 2u);
    EXPECT_TRUE(chat->doc->read_messages()->empty());
    EXPECT_EQ(command_ids(*chat->doc), std::vector<std::string>{"mine"});
    EXPECT_EQ(**store->load_snapshot("c.pre-chat2"), old_bytes);
    // The fresh document's history is the start of its outbox.
    EXPECT_TRUE(*store->is_outbox_initialized("c"));
    EXPECT_FALSE(store->load_outbox("c")->empty());
    // It replaces the older one in the store within the second.
    advance(std::chrono::seconds(1));
    EXPECT_EQ((*store->load_snapshot_with_cursor("c"))->epoch, 2);
  }

  // Adopting again (an older document came back) leaves the copy alone.
  ASSERT_TRUE(store->save_snapshot_at("c", snapshot_of({message("other", {})}), 0, 1));
  auto host = make_host(/*with_edge=*/true);
  auto chat = open(*host, "c");
  EXPECT_EQ(**store->load_snapshot("c.pre-chat2"), old_bytes);
}

TEST_F(DocHostOpen, WithoutASyncServiceTheAdoptionWaitsAndTheOlderDocumentStays) {
  registry->set("c", 2);
  ASSERT_TRUE(store->save_snapshot_at("c", snapshot_of({message("kept", {})}), 0, 1));
  auto host = make_host();
  auto chat = open(*host, "c");
  EXPECT_EQ(chat->room_gen, 2u);
  EXPECT_FALSE(chat->persistence);  // saved by the host, in its older form
  EXPECT_EQ(chat->doc->read_messages()->front().id, "kept");
  EXPECT_FALSE(*store->has_snapshot("c.pre-chat2"));
}

TEST_F(DocHostOpen, ABusyOlderDocumentIsReadoptedOnceIdle) {
  registry->set("c", 1);
  auto host = make_host();
  auto older = open(*host, "c");
  EXPECT_EQ(older->room_gen, 1u);
  registry->set("c", 2);
  {
    auto in_use = older->doc;  // a running turn writes into it
    EXPECT_EQ(open(*host, "c"), older);
  }
  auto adopted = open(*host, "c");
  EXPECT_NE(adopted, older);
  EXPECT_EQ(adopted->room_gen, 2u);
  EXPECT_TRUE(older->stale);
  // The replaced document never overwrites the chat2 snapshot.
  testing::append(*older->doc, message("late", {}));
  EXPECT_TRUE(host->persist_snapshot(*older));
  EXPECT_EQ(stored_messages(*store, "c"), "");
}

TEST_F(DocHostOpen, RacingOpensOfANewChatLoadItOnce) {
  auto host = make_host();
  std::shared_ptr<OpenChat> a, b;
  std::thread first([&] { a = *host->open_chat("c"); });
  std::thread second([&] { b = *host->open_chat("c"); });
  first.join();
  second.join();
  settle();
  EXPECT_EQ(a, b);
  EXPECT_EQ(host->document_loads(), 1u);
}

TEST_F(DocHostOpen, AnOutboxBatchThatNoLongerImportsIsSetAsideAndTheChatOpens) {
  auto base = testing::chat_doc("c");
  auto base_bytes = *base->export_snapshot();
  ASSERT_TRUE(store->save_snapshot_at("c", base_bytes, 3, 2));
  // A change made after the snapshot, still in the outbox.
  std::vector<std::uint8_t> update;
  {
    auto later = *doc::ChatDoc::load(base_bytes);
    auto sub = later->document().subscribe_local_update(
        [&](std::span<const std::uint8_t> bytes) { update.assign(bytes.begin(), bytes.end()); });
    testing::append(*later, message("from-outbox", {}));
  }
  ASSERT_TRUE(store->add_outbox_batch("c", "good", update));
  ASSERT_TRUE(store->add_outbox_batch("c", "broken", std::vector<std::uint8_t>{0xC7, 0x21, 0xFF, 0x00, 0x13}));

  auto host = make_host();
  auto chat = host->open_chat("c");
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ((*chat)->doc->read_messages()->front().id, "from-outbox");
  auto aside = store->load_set_aside("c");
  ASSERT_TRUE(aside);
  ASSERT_EQ(aside->size(), 1u);
  EXPECT_EQ(aside->front().batch_id, "broken");
  // The chat owes the room a checkpoint of what this device has.
  EXPECT_TRUE(*store->job_version("c", sync::DocsStore::job_checkpoint));
  // With no sync service to take it, the batch that imported went into the
  // snapshot, which dropped it.
  EXPECT_EQ(stored_messages(*store, "c"), "from-outbox");
  auto left = store->load_outbox("c");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(DocHostOpen, AStoredSnapshotThatDoesNotImportFailsTheLoadAndLeavesNothingOpen) {
  ASSERT_TRUE(store->save_snapshot_at("c", std::vector<std::uint8_t>{1, 2, 3}, 0, 2));
  auto host = make_host();
  auto chat = host->open_chat("c");
  ASSERT_FALSE(chat);
  EXPECT_TRUE(chat.error().message().starts_with("snapshot import failed: ")) << chat.error().message();
  EXPECT_EQ(host->open_count(), 0u);
}

TEST_F(DocHostOpen, LocalChangesOfASyncingChatReachTheDurableOutbox) {
  auto host = make_host(/*with_edge=*/true);
  auto chat = open(*host, "c");
  auto seeded = store->load_outbox("c")->size();
  testing::append(*chat->doc, message("m1", {text("t", "hello")}));
  ASSERT_TRUE(store->flush_outbox());
  auto rows = *store->load_outbox("c");
  ASSERT_EQ(rows.size(), seeded + 1);
  // The replay of the outbox over the stored snapshot gives the change back.
  auto replayed = *doc::ChatDoc::load(**store->load_snapshot("c"));
  for (const auto& row : rows) ASSERT_TRUE(replayed->document().import(row.bytes));
  EXPECT_EQ(replayed->read_messages()->front().id, "m1");
  // The room acknowledges them: the snapshot saves leave them alone.
  advance(std::chrono::seconds(1));
  EXPECT_EQ(store->load_outbox("c")->size(), seeded + 1);
}

TEST_F(DocHostOpen, FocusRaisesTheChatsSequenceAndMarksItOpened) {
  auto host = make_host(/*with_edge=*/true);
  ASSERT_TRUE(host->focus_chat("a"));
  ASSERT_TRUE(host->focus_chat("b"));
  ASSERT_TRUE(host->focus_chat("a"));
  settle();
  auto a = *host->open_chat("a");
  auto b = *host->open_chat("b");
  EXPECT_EQ(a->focus_seq, 3u);
  EXPECT_EQ(b->focus_seq, 2u);
  EXPECT_TRUE(a->sync_wanted);
  EXPECT_EQ(a->first_used_ms, clock.wall_ms());
  host->set_sync_stopped();
  auto c = *host->open_chat("c");
  EXPECT_FALSE(c->sync_wanted);
}

TEST_F(DocHostOpen, HostingFollowsTheChatRow) {
  auto host = make_host();
  registry->set("here", 2, "dev-A");
  registry->set("there", 2, "dev-B");
  registry->set("nobody", 2);
  EXPECT_TRUE(host->hosts_chat("here"));
  EXPECT_FALSE(host->hosts_chat("there"));
  EXPECT_TRUE(host->hosts_chat("nobody"));
  EXPECT_TRUE(host->hosts_chat("no-row"));
  registry->unreadable = true;
  EXPECT_TRUE(host->hosts_chat("there"));
}

TEST_F(DocHostOpen, ForgettingAChatDeletesWhatIsStoredAndStopsItsWrites) {
  auto host = make_host();
  ASSERT_TRUE(store->save_snapshot("closed", snapshot_of({})));
  host->forget_chat("closed");
  EXPECT_FALSE(*store->has_snapshot("closed"));

  auto chat = open(*host, "open");
  host->forget_chat("open");
  EXPECT_EQ(host->open_count(), 0u);
  EXPECT_FALSE(*store->has_snapshot("open"));
  // A holder's later change does not bring the deleted chat back.
  testing::append(*chat->doc, message("late", {}));
  advance(std::chrono::seconds(2));
  EXPECT_FALSE(*store->has_snapshot("open"));
}

}  // namespace
}  // namespace tessarin::engine::dochost
