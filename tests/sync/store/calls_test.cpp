// The docs store's calls: what each stores and returns, their error texts,
// and that a failure inside a transaction leaves nothing behind.
#include <gtest/gtest.h>

#include "store_test_util.hpp"

namespace tessarin::sync {
namespace {

using testing::bytes_of;
using testing::ok;
using testing::open_store;
using testing::RawDb;

// The store is checked through its own calls and from outside: db is a second connection to the
// same file that reads raw rows and plants failing triggers. The order of the members matters. The
// directory comes first, so it outlives both connections, and the store is opened before db, whose
// statements expect the tables to exist.
class DocsStoreCalls : public ::testing::Test {
protected:
  test::TempDir dir;
  std::shared_ptr<DocsStore> store = open_store(dir.path());
  RawDb db{dir / "docs.sqlite3"};

  // Makes every statement that touches `table` for document `doc_id` fail
  // with `message` (SQLite reports it as the error's text).
  void break_writes(const std::string& table, const std::string& when, const std::string& message,
                    const std::string& event = "INSERT") {
    // The condition is raw SQL and must use NEW for inserts and updates, OLD for deletes; the
    // message goes between single quotes and must hold none. A table can have one such trigger at
    // a time, and dropping it by the name broken_ plus the table ends the failure. RAISE(ABORT)
    // undoes only the failing statement and leaves an open transaction open, so earlier writes
    // vanish only if the store rolls back.
    db.exec("CREATE TRIGGER broken_" + table + " BEFORE " + event + " ON " + table + " WHEN " + when +
            " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
  }
  // The count comes back as text, so compare it with "0" or "1". The table must have a doc_id
  // column.
  std::string count(const std::string& table, const std::string& doc = "chat") {
    return db.one("SELECT count(*) FROM " + table + " WHERE doc_id='" + doc + "'");
  }
};

TEST_F(DocsStoreCalls, CommandsLedgerKeepsTheFirstTime) {
  EXPECT_FALSE(ok(store->is_command_processed("cmd-1")));
  ASSERT_TRUE(store->record_processed_command("cmd-1"));
  // The stored time is set to a value the clock would not give, so a second record that overwrote
  // it would show.
  db.exec("UPDATE processed_commands SET processed_at = 42");
  ASSERT_TRUE(store->record_processed_command("cmd-1"));
  EXPECT_TRUE(ok(store->is_command_processed("cmd-1")));
  EXPECT_EQ(ok(store->processed_commands()), (std::vector<ProcessedCommand>{{"cmd-1", 42}}));
}

TEST_F(DocsStoreCalls, MergingCommandsCountsOnlyNewOnesAndIsAllOrNothing) {
  ASSERT_TRUE(store->record_processed_command("known"));
  const std::vector<ProcessedCommand> rows{{"known", 1}, {"new-1", 2}, {"new-2", 3}};
  // The command "known" is already in the ledger, so two of the three rows count.
  EXPECT_EQ(ok(store->merge_processed_commands(rows)), 2);
  EXPECT_EQ(db.one("SELECT processed_at FROM processed_commands WHERE command_id='new-2'"), "3");

  db.exec("CREATE TRIGGER no_c BEFORE INSERT ON processed_commands WHEN NEW.command_id='c' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused row comes last, so "a" and "b" are already inserted when it fails; finding "a"
  // absent afterwards shows that the whole merge was rolled back.
  const std::vector<ProcessedCommand> more{{"a", 1}, {"b", 1}, {"c", 1}};
  auto r = store->merge_processed_commands(more);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: refused");
  EXPECT_FALSE(ok(store->is_command_processed("a")));
}

TEST_F(DocsStoreCalls, SnapshotSavesAndTheirCursorMarks) {
  EXPECT_EQ(ok(store->load_snapshot("chat")), std::nullopt);
  EXPECT_EQ(ok(store->load_snapshot_with_cursor("chat")).has_value(), false);
  EXPECT_FALSE(ok(store->has_snapshot("chat")));
  EXPECT_EQ(ok(store->snapshot_epoch("chat")), 0);
  EXPECT_FALSE(ok(store->snapshot_cursor_verified("chat")));
  // Without a row this call fails, while the epoch reads as 0 and the verified mark as false.
  // Callers must tell a missing snapshot from a cursor of 0.
  auto no_row = store->snapshot_cursor("chat");
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().text(), "sqlite: Query returned no rows");

  // Bytes alone: cursor and epoch read as 0.
  ASSERT_TRUE(store->save_snapshot("chat", bytes_of("one")));
  auto s = ok(store->load_snapshot_with_cursor("chat"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes, bytes_of("one"));
  EXPECT_EQ(s->cursor, 0);
  EXPECT_EQ(s->epoch, 0);
  EXPECT_EQ(ok(store->snapshot_cursor("chat")), 0);
  EXPECT_TRUE(ok(store->has_snapshot("chat")));

  // Verified, then bytes alone: the cursor, epoch and mark stay.
  ASSERT_TRUE(store->save_snapshot_verified("chat", bytes_of("two"), 17, 2));
  EXPECT_TRUE(ok(store->snapshot_cursor_verified("chat")));
  ASSERT_TRUE(store->save_snapshot("chat", bytes_of("three")));
  // The raw row shows what a save of bytes alone touches: the bytes become "three" while cursor
  // 17, epoch 2 and mark 1 stay.
  EXPECT_EQ(db.rows("SELECT CAST(bytes AS TEXT), cursor, epoch, cursor_verified FROM snapshots"),
            (std::vector<std::vector<std::string>>{{"three", "17", "2", "1"}}));
  EXPECT_EQ(ok(store->snapshot_cursor("chat")), 17);
  EXPECT_EQ(ok(store->snapshot_epoch("chat")), 2);

  // With a cursor but unverified: the mark goes to 0, also for a new row.
  ASSERT_TRUE(store->save_snapshot_at("chat", bytes_of("four"), 5, 2));
  ASSERT_TRUE(store->save_snapshot_at("other", bytes_of("x"), 0, 2));
  EXPECT_EQ(db.rows("SELECT doc_id, cursor, epoch, cursor_verified FROM snapshots ORDER BY doc_id"),
            (std::vector<std::vector<std::string>>{{"chat", "5", "2", "0"}, {"other", "0", "2", "0"}}));
  EXPECT_EQ(ok(store->load_snapshot("chat")), bytes_of("four"));

  // An empty snapshot is a value, not NULL.
  ASSERT_TRUE(store->save_snapshot("empty", {}));
  // A missing snapshot reads as nullopt, so an empty vector here tells "saved, but empty" from
  // "never saved".
  EXPECT_EQ(ok(store->load_snapshot("empty")), std::vector<std::uint8_t>{});
}

TEST_F(DocsStoreCalls, SnapshotAsTextHoldsTheSameBytes) {
  // Bytes that are no valid text among them (a zero, a lone continuation
  // byte) and one large enough to span many pages.
  std::string large(3 << 20, 'x');
  // The loop writes at 768 places, and as 4099 leaves 3 when divided by 256, the values run 0, 3,
  // 6 and so on. Three shares no factor with 256, so each byte value is written three times.
  for (std::size_t i = 0; i < large.size(); i += 4099) large[i] = static_cast<char>(i % 256);
  // The length 5 keeps the zero byte, at which a plain literal would end. The literal is split
  // before "c" because a hex escape would otherwise take that letter as another digit.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty", ""}, {"plain", R"({"rows":[]})"}, {"odd", std::string("a\0b\x80" "c", 5)}, {"large", large}};
  for (const auto& [doc, text] : cases) {
    SCOPED_TRACE(doc);
    ASSERT_TRUE(store->save_snapshot(doc, bytes_of(text)));
    const auto bytes = ok(store->load_snapshot(doc));
    const auto read = ok(store->load_snapshot_text(doc));
    ASSERT_TRUE(bytes && read);
    EXPECT_EQ(*read, text);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *read);
  }
  EXPECT_EQ(ok(store->load_snapshot_text("none")), std::nullopt);
}

// A batch id is unique across all documents and its first write wins; a repeated add still reports
// success, so a caller can retry without checking first.
TEST_F(DocsStoreCalls, OutboxRowsKeepTheirOrderAndFirstBytes) {
  ASSERT_TRUE(store->add_outbox_batch("chat", "b1", bytes_of("1")));
  ASSERT_TRUE(store->add_outbox_batch("other", "o1", bytes_of("o")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "b2", bytes_of("2")));
  // A batch id already stored, for any document, changes nothing.
  ASSERT_TRUE(store->add_outbox_batch("chat", "b1", bytes_of("again")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "o1", bytes_of("stolen")));
  EXPECT_EQ(ok(store->load_outbox("chat")),
            (std::vector<OutboxBatch>{{"b1", bytes_of("1")}, {"b2", bytes_of("2")}}));
  EXPECT_TRUE(ok(store->has_outbox_blocking("chat")));
  EXPECT_FALSE(ok(store->has_outbox_blocking("nobody")));

  // Marking an id that is not stored succeeds without effect. The marked batch still shows up in
  // the normal outbox as well, as the load further down proves.
  ASSERT_TRUE(store->mark_needs_checkpoint("chat", "b2"));
  ASSERT_TRUE(store->mark_needs_checkpoint("chat", "missing"));
  EXPECT_EQ(ok(store->load_outbox_for_checkpoint("chat")), (std::vector<OutboxBatch>{{"b2", bytes_of("2")}}));

  ASSERT_TRUE(store->remove_outbox_batch("chat", "b1"));
  ASSERT_TRUE(store->remove_outbox_batch("chat", "o1"));  // another document's batch stays
  ASSERT_TRUE(store->add_outbox_batch("chat", "b3", bytes_of("3")));
  // Rows come back in the order they were added, so b3 follows b2 even though b1 has left.
  EXPECT_EQ(ok(store->load_outbox("chat")),
            (std::vector<OutboxBatch>{{"b2", bytes_of("2")}, {"b3", bytes_of("3")}}));
  EXPECT_EQ(ok(store->load_outbox("other")).size(), 1u);
  const auto counts = ok(store->pending_counts());
  // The outbox count spans all documents: b2 and b3 of "chat" and o1 of "other". Marking b2 for a
  // checkpoint has scheduled no job.
  EXPECT_EQ(counts.outbox, 3);
  EXPECT_EQ(counts.jobs, 0);
}

TEST_F(DocsStoreCalls, ADocumentReadApartIsItsCommittedSnapshotAndOutboxBesideAnOpenWrite) {
  auto none = ok(store->read_document_apart("chat"));
  EXPECT_FALSE(none.snapshot);
  EXPECT_TRUE(none.outbox.empty());

  ASSERT_TRUE(store->save_snapshot_verified("chat", bytes_of("snap"), 4, 2));
  ASSERT_TRUE(store->add_outbox_batch("chat", "b1", bytes_of("1")));
  ASSERT_TRUE(store->add_outbox_batch("other", "o1", bytes_of("o")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "b2", bytes_of("2")));
  // Another connection writes and has not committed: the read waits for
  // nothing and sees what was committed.
  db.exec("BEGIN IMMEDIATE");
  // The open transaction adds a third batch and overwrites the snapshot. If the read showed b3 or
  // the zero byte, it would be seeing uncommitted data.
  db.exec("INSERT INTO chat_outbox(doc_id,batch_id,bytes) VALUES ('chat','b3',x'33')");
  db.exec("UPDATE snapshots SET bytes=x'00' WHERE doc_id='chat'");
  auto read = ok(store->read_document_apart("chat"));
  ASSERT_TRUE(read.snapshot);
  EXPECT_EQ(read.snapshot->bytes, bytes_of("snap"));
  EXPECT_EQ(read.snapshot->cursor, 4);
  EXPECT_EQ(read.snapshot->epoch, 2);
  EXPECT_EQ(read.outbox, (std::vector<OutboxBatch>{{"b1", bytes_of("1")}, {"b2", bytes_of("2")}}));
  // The rollback also gives up the write lock, so the other connection holds nothing back from
  // here on.
  db.exec("ROLLBACK");
  // It wrote nothing.
  EXPECT_EQ(ok(store->load_outbox("chat")), read.outbox);
}

TEST_F(DocsStoreCalls, AcknowledgedBatchesLeaveInOneGroup) {
  for (const char* id : {"b1", "b2", "b3"}) ASSERT_TRUE(store->add_outbox_batch("chat", id, bytes_of(id)));
  ASSERT_TRUE(store->add_outbox_batch("other", "o1", bytes_of("o")));
  // The ids are out of order and include another document's batch and an unknown one; neither of
  // those makes the call fail or keeps b3 and b1 from leaving.
  const std::vector<std::string> acked{"b3", "b1", "o1", "never-stored"};
  ASSERT_TRUE(store->remove_outbox_batches("chat", acked));
  EXPECT_EQ(ok(store->load_outbox("chat")), (std::vector<OutboxBatch>{{"b2", bytes_of("b2")}}));
  EXPECT_EQ(ok(store->load_outbox("other")).size(), 1u) << "another document's batch stays";
  // An empty group is accepted and does nothing, so callers need not check for it.
  ASSERT_TRUE(store->remove_outbox_batches("chat", {}));
}

// The optional last argument names the newest batch the snapshot already contains. That batch and
// the ones added before it leave the outbox together with the save; if either half could land
// alone, a change might be lost.
TEST_F(DocsStoreCalls, ASaveDropsTheLocalRowsItCoversInItsOwnTransaction) {
  for (auto id : {"b1", "b2", "b3"}) ASSERT_TRUE(store->add_outbox_batch("chat", id, bytes_of(id)));
  ASSERT_TRUE(store->add_outbox_batch("other", "o1", bytes_of("o")));
  auto batch_ids = [&](std::string_view doc) {
    std::vector<std::string> ids;
    for (const auto& b : ok(store->load_outbox(doc))) ids.push_back(b.batch_id);
    return ids;
  };
  // Up to and including the covered batch, this document's rows only.
  ASSERT_TRUE(store->save_snapshot("chat", bytes_of("s1"), {"b2"}));
  // Naming b2 also drops b1, which was added before it; b3 came later and stays.
  EXPECT_EQ(batch_ids("chat"), std::vector<std::string>{"b3"});
  EXPECT_EQ(batch_ids("other"), std::vector<std::string>{"o1"});
  // A batch that is not in the outbox, or none, drops nothing.
  ASSERT_TRUE(store->save_snapshot_verified("chat", bytes_of("s2"), 0, 2, {"lost"}));
  ASSERT_TRUE(store->save_snapshot("chat", bytes_of("s3")));
  // Batch o1 exists but belongs to "other", so it marks no place in this document's outbox.
  ASSERT_TRUE(store->save_snapshot("chat", bytes_of("s4"), {"o1"}));
  EXPECT_EQ(batch_ids("chat"), std::vector<std::string>{"b3"});
  // A failed save drops nothing either.
  break_writes("snapshots", "NEW.doc_id='chat'", "disk says no", "UPDATE");
  // The trigger is set on UPDATE because "chat" already has a snapshot row. The failed save must
  // leave both sides alone: the bytes stay "s4" and b3 stays queued.
  EXPECT_FALSE(store->save_snapshot_verified("chat", bytes_of("s5"), 0, 2, {"b3"}));
  EXPECT_EQ(batch_ids("chat"), std::vector<std::string>{"b3"});
  EXPECT_EQ(ok(store->load_snapshot("chat")), bytes_of("s4"));
  db.exec("DROP TRIGGER broken_snapshots");
  ASSERT_TRUE(store->save_snapshot_verified("chat", bytes_of("s6"), 0, 2, {"b3"}));
  EXPECT_TRUE(batch_ids("chat").empty());
  // Rows of an outbox seeded for a room stay until the room has them.
  ASSERT_TRUE(store->seed_outbox("room", {}));
  ASSERT_TRUE(store->add_outbox_batch("room", "r1", bytes_of("r")));
  ASSERT_TRUE(store->save_snapshot("room", bytes_of("s"), {"r1"}));
  // The seeding mark decides this, even though the seed list was empty: r1 is covered by the save
  // and still stays.
  EXPECT_EQ(batch_ids("room"), std::vector<std::string>{"r1"});
}

TEST_F(DocsStoreCalls, SeedingWritesOnceWithFreshIds) {
  EXPECT_FALSE(ok(store->is_outbox_initialized("chat")));
  const std::vector<std::vector<std::uint8_t>> updates{bytes_of("u1"), bytes_of("u2")};
  ASSERT_TRUE(store->seed_outbox("chat", updates));
  // The second call finds the mark set and writes nothing; without that check there would be four
  // rows.
  ASSERT_TRUE(store->seed_outbox("chat", updates));
  EXPECT_TRUE(ok(store->is_outbox_initialized("chat")));
  auto rows = ok(store->load_outbox("chat"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bytes, bytes_of("u1"));
  EXPECT_EQ(rows[1].bytes, bytes_of("u2"));
  EXPECT_NE(rows[0].batch_id, rows[1].batch_id);
  for (const auto& r : rows) {
    // A UUID's text is 32 hex digits and 4 hyphens. Index 14 opens the third group, after 8
    // digits, a hyphen, 4 digits and a hyphen, and holds the version.
    EXPECT_EQ(r.batch_id.size(), 36u);
    EXPECT_EQ(r.batch_id[14], '4') << r.batch_id;  // version 4
  }
  // An empty list still sets the mark.
  ASSERT_TRUE(store->seed_outbox("quiet", {}));
  EXPECT_TRUE(ok(store->is_outbox_initialized("quiet")));
}

// The store remembers that an outbox write of this document failed, and the later success does not
// make it forget. Clearing the mark lets the document be seeded again, so the change that never
// reached the outbox can still get there.
TEST_F(DocsStoreCalls, AFailedOutboxWriteMakesTheNextSaveClearTheSeedingMark) {
  ASSERT_TRUE(store->seed_outbox("chat", {}));
  ASSERT_TRUE(store->seed_outbox("fine", {}));
  break_writes("chat_outbox", "NEW.doc_id='chat'", "disk says no");
  auto r = store->add_outbox_batch("chat", "b1", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: disk says no");
  // The chain adds the cause after the error's own text, which is why the message appears twice.
  EXPECT_EQ(r.error().to_error().chain_text(), "sqlite: disk says no: disk says no");
  db.exec("DROP TRIGGER broken_chat_outbox");
  // Even after a later success, each save of that document clears its mark;
  // another document's mark stays.
  ASSERT_TRUE(store->add_outbox_batch("chat", "b2", bytes_of("y")));
  ASSERT_TRUE(store->save_snapshot("fine", bytes_of("s")));
  EXPECT_TRUE(ok(store->is_outbox_initialized("fine")));
  ASSERT_TRUE(store->save_snapshot_verified("chat", bytes_of("s"), 1, 2));
  EXPECT_FALSE(ok(store->is_outbox_initialized("chat")));
  const std::vector<std::vector<std::uint8_t>> updates{bytes_of("again")};
  ASSERT_TRUE(store->seed_outbox("chat", updates));
  // One row is b2 and the other comes from the new seed: seeding adds to the rows that are there
  // and does not replace them.
  EXPECT_EQ(ok(store->load_outbox("chat")).size(), 2u);
  // The other two ways to save must clear the mark as well. Each pass ends by seeding again, so
  // the next one starts with the mark set and the check means something.
  for (auto save : {0, 1}) {
    ASSERT_TRUE(save == 0 ? store->save_snapshot("chat", bytes_of("t"))
                          : store->save_snapshot_at("chat", bytes_of("t"), 0, 2));
    EXPECT_FALSE(ok(store->is_outbox_initialized("chat")));
    ASSERT_TRUE(store->seed_outbox("chat", {}));
  }
}

TEST_F(DocsStoreCalls, DeletingADocumentRemovesAllItsRowsButTheLedger) {
  ASSERT_TRUE(store->save_snapshot("chat", bytes_of("s")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "b1", bytes_of("1")));
  ASSERT_TRUE(store->seed_outbox("chat", {}));
  ASSERT_TRUE(store->schedule_job("chat", "wake"));
  // Setting b1 aside fills the set-aside table but empties the outbox, so b2 is added after it.
  // Each of the five tables checked below then holds a row for "chat" before the delete.
  ASSERT_TRUE(store->set_aside_outbox_batch("chat", "b1", "bad"));
  ASSERT_TRUE(store->add_outbox_batch("chat", "b2", bytes_of("2")));
  ASSERT_TRUE(store->record_processed_command("cmd"));
  ASSERT_TRUE(store->save_snapshot("neighbour", bytes_of("n")));

  // A failure part-way (the jobs) leaves every row in place.
  break_writes("chat_sync_jobs", "OLD.doc_id='chat'", "jobs locked", "DELETE");
  auto r = store->delete_doc("chat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: jobs locked");
  EXPECT_EQ(count("snapshots"), "1");
  // The one row is b2, as b1 has already been set aside.
  EXPECT_EQ(count("chat_outbox"), "1");
  db.exec("DROP TRIGGER broken_chat_sync_jobs");

  ASSERT_TRUE(store->delete_doc("chat"));
  for (auto table : {"snapshots", "chat_outbox", "chat_sync_jobs", "chat_outbox_initialized", "chat_outbox_set_aside"})
    EXPECT_EQ(count(table), "0") << table;
  // Ledger entries belong to no document, so a command stays known as processed after the chat is
  // gone.
  EXPECT_TRUE(ok(store->is_command_processed("cmd")));
  EXPECT_TRUE(ok(store->has_snapshot("neighbour")));
}

TEST_F(DocsStoreCalls, ASeedThatFailsPartWayWritesNothing) {
  // The cast is needed because SQLite never finds a blob equal to a text. Matching the second
  // update lets u1 be written first, so the test sees whether that row is undone.
  break_writes("chat_outbox", "CAST(NEW.bytes AS TEXT)='u2'", "full");
  const std::vector<std::vector<std::uint8_t>> updates{bytes_of("u1"), bytes_of("u2")};
  auto r = store->seed_outbox("chat", updates);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: full");
  EXPECT_FALSE(ok(store->is_outbox_initialized("chat")));
  EXPECT_EQ(count("chat_outbox"), "0");
}

// All jobs draw their versions from one counter: "chat" gets 1, "other" gets 2, and "chat"
// scheduled again gets 3. A version is therefore never handed out twice, even for a job that was
// finished and scheduled anew.
TEST_F(DocsStoreCalls, JobsAreVersionedByOneClock) {
  EXPECT_EQ(ok(store->job_version("chat", "wake")), std::nullopt);
  ASSERT_TRUE(store->schedule_job("chat", "wake"));
  EXPECT_EQ(ok(store->job_version("chat", "wake")), 1);
  // A saved position is planted so the check below can show that scheduling again clears it and
  // the job starts from the beginning.
  db.exec("UPDATE chat_sync_jobs SET cursor='half-way'");
  ASSERT_TRUE(store->schedule_job("other", "wake"));
  ASSERT_TRUE(store->schedule_job("chat", "wake"));
  EXPECT_EQ(db.rows("SELECT doc_id, version, cursor FROM chat_sync_jobs ORDER BY doc_id"),
            (std::vector<std::vector<std::string>>{{"chat", "3", ""}, {"other", "2", ""}}));
  // A worker that read an older version leaves the rescheduled job.
  ASSERT_TRUE(store->finish_job("chat", "wake", 1));
  EXPECT_EQ(ok(store->job_version("chat", "wake")), 3);
  ASSERT_TRUE(store->finish_job("chat", "wake", 3));
  EXPECT_EQ(ok(store->job_version("chat", "wake")), std::nullopt);

  // A failed scheduling moves neither the clock nor the job.
  break_writes("chat_sync_jobs", "NEW.doc_id='x'", "no jobs");
  auto r = store->schedule_job("x", "wake");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: no jobs");
  // The clock and the job change in one transaction, so the failed call uses up no version.
  EXPECT_EQ(db.one("SELECT value FROM sync_job_clock"), "3");
}

TEST_F(DocsStoreCalls, JobPagesAreShortAndStartAfterTheGivenId) {
  for (int i = 0; i < 70; ++i) {
    char id[8];
    // Two padded digits keep text order equal to number order, which the page after "c66" relies
    // on; three characters and the closing zero fit in the buffer.
    std::snprintf(id, sizeof id, "c%02d", i);
    ASSERT_TRUE(store->schedule_job(id, "wake"));
  }
  ASSERT_TRUE(store->schedule_job("c05", "reconcile"));
  // There are 70 wake jobs and 100 are asked for, but a page stops at 64, so a caller must go on
  // from the last id it got.
  EXPECT_EQ(ok(store->sync_job_page_blocking("wake", "", 100)).size(), 64u);
  EXPECT_EQ(ok(store->sync_job_page_blocking("wake", "", 0)).size(), 0u);
  // In SQLite a negative LIMIT means no limit, so -1 would return many rows if it reached the
  // query unchanged.
  EXPECT_EQ(ok(store->sync_job_page_blocking("wake", "", -1)).size(), 0u);
  // The start id is exclusive: after c66 come c67 to c69.
  EXPECT_EQ(ok(store->sync_job_page_blocking("wake", "c66", 10)), (std::vector<std::string>{"c67", "c68", "c69"}));
  EXPECT_EQ(ok(store->sync_job_page_blocking("reconcile", "", 10)), (std::vector<std::string>{"c05"}));
}

TEST_F(DocsStoreCalls, ReconcileStepsWakeChatsWhileTheirVersionHolds) {
  EXPECT_EQ(ok(store->read_reconcile_job()).has_value(), false);
  ASSERT_TRUE(store->schedule_job("*", "reconcile"));
  auto job = ok(store->read_reconcile_job());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->version, 1);
  EXPECT_EQ(job->cursor, "");

  ASSERT_TRUE(store->schedule_job("b", "wake"));  // clock 2
  const std::vector<std::string> ids{"a", "b"};
  // One step moves the clock from 2 to 3 and gives both chats a wake job at version 3, which
  // raises b's from 2. The reconcile job keeps version 1 and stores the last id, "b", as its
  // cursor, so the next step can go on from there under the same version.
  ASSERT_TRUE(store->reconcile_step(1, ids));
  EXPECT_EQ(db.rows("SELECT doc_id, kind, version, cursor FROM chat_sync_jobs ORDER BY doc_id"),
            (std::vector<std::vector<std::string>>{
                {"*", "reconcile", "1", "b"}, {"a", "wake", "3", ""}, {"b", "wake", "3", ""}}));
  // A stale version changes nothing; the current one with no ids finishes.
  ASSERT_TRUE(store->reconcile_step(7, ids));
  // An empty list is what ends the job, so this call shows that the version is checked before the
  // job is removed.
  ASSERT_TRUE(store->reconcile_step(7, {}));
  EXPECT_EQ(db.one("SELECT value FROM sync_job_clock"), "3");
  EXPECT_TRUE(ok(store->read_reconcile_job()).has_value());
  ASSERT_TRUE(store->reconcile_step(1, {}));
  EXPECT_FALSE(ok(store->read_reconcile_job()).has_value());

  // A failure part-way leaves the clock and the jobs as they were.
  ASSERT_TRUE(store->schedule_job("*", "reconcile"));  // clock 4
  break_writes("chat_sync_jobs", "NEW.doc_id='z'", "stop");
  const std::vector<std::string> more{"y", "z"};
  // The id "y" is handled before "z" fails, so its missing job and the clock still at 4 show that
  // the whole step was undone.
  auto r = store->reconcile_step(4, more);
  ASSERT_FALSE(r);
  EXPECT_EQ(db.one("SELECT value FROM sync_job_clock"), "4");
  EXPECT_EQ(ok(store->job_version("y", "wake")), std::nullopt);
}

TEST_F(DocsStoreCalls, DurableWorkListsOutboxesAndWakeJobs) {
  ASSERT_TRUE(store->add_outbox_batch("b", "1", bytes_of("x")));
  ASSERT_TRUE(store->add_outbox_batch("b", "2", bytes_of("x")));
  ASSERT_TRUE(store->schedule_job("a", "wake"));
  ASSERT_TRUE(store->schedule_job("b", "wake"));
  ASSERT_TRUE(store->schedule_job("c", "remote-wake"));
  ASSERT_TRUE(store->add_outbox_batch("d", "3", bytes_of("x")));
  // The page joins two sources and names each document once, in order: "b" has two batches and a
  // wake job but appears once, "d" has only a batch and "a" only a job. The job of "c" is of
  // another kind and does not count.
  EXPECT_EQ(ok(store->durable_work_page("", 10)), (std::vector<std::string>{"a", "b", "d"}));
  // The start id is exclusive and the limit applies to documents, not rows, so b's two batches and
  // job fill one place.
  EXPECT_EQ(ok(store->durable_work_page("a", 1)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ok(store->durable_work_page("", 500)).size(), 3u);
}

// A batch that no longer imports leaves the replay path with its bytes
// kept, and the chat is marked for a checkpoint.
TEST_F(DocsStoreCalls, ASetAsideBatchLeavesTheReplayAndAsksForACheckpoint) {
  ASSERT_TRUE(store->add_outbox_batch("chat", "good", bytes_of("1")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "bad", bytes_of("garbage")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "later", bytes_of("3")));
  ASSERT_TRUE(store->set_aside_outbox_batch("chat", "bad", "cannot import CRDT blob: bad magic"));
  EXPECT_EQ(ok(store->load_outbox("chat")),
            (std::vector<OutboxBatch>{{"good", bytes_of("1")}, {"later", bytes_of("3")}}));
  auto aside = ok(store->load_set_aside("chat"));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].batch_id, "bad");
  EXPECT_EQ(aside[0].bytes, bytes_of("garbage"));
  EXPECT_EQ(aside[0].reason, "cannot import CRDT blob: bad magic");
  EXPECT_GT(aside[0].set_aside_at, 0);
  // The move also schedules the checkpoint job, here with the first version the clock gives.
  EXPECT_EQ(ok(store->job_version("chat", DocsStore::job_checkpoint)), 1);
  // Setting aside again (the batch is gone) only reschedules.
  ASSERT_TRUE(store->set_aside_outbox_batch("chat", "bad", "again"));
  // The first reason is kept, while the job goes from version 1 to 2, so a worker still busy with
  // version 1 cannot finish the newer request.
  EXPECT_EQ(ok(store->load_set_aside("chat"))[0].reason, "cannot import CRDT blob: bad magic");
  EXPECT_EQ(ok(store->job_version("chat", DocsStore::job_checkpoint)), 2);

  // A failure moves nothing.
  break_writes("chat_sync_jobs", "1", "jobs full");
  // The trigger's condition is true for every row, so scheduling the checkpoint fails. The batch
  // must then stay in the outbox, or it would leave the replay with no checkpoint asked for.
  auto r = store->set_aside_outbox_batch("chat", "later", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(ok(store->load_outbox("chat")).size(), 2u);
  EXPECT_EQ(ok(store->load_set_aside("chat")).size(), 1u);
}

TEST_F(DocsStoreCalls, MaintenanceKeepsTheData) {
  std::vector<std::uint8_t> big(1 << 20, 7);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->save_snapshot("doc" + std::to_string(i), big));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->delete_doc("doc" + std::to_string(i)));
  ASSERT_TRUE(store->save_snapshot("kept", bytes_of("k")));
  // The size is taken after the deletes, since SQLite normally keeps freed pages in the file; the
  // drop below then comes from the maintenance calls and not from deleting.
  const auto size_before = std::filesystem::file_size(store->path());
  store->reclaim();
  // This has to follow reclaim: in WAL mode its changes sit in the log until a checkpoint carries
  // them into the main file, and only then does that file shrink. The log is expected to be cut to
  // zero bytes as well.
  store->checkpoint_wal("test");
  EXPECT_LT(std::filesystem::file_size(store->path()), size_before / 4);
  EXPECT_EQ(std::filesystem::file_size(dir / "docs.sqlite3-wal"), 0u);
  EXPECT_EQ(ok(store->load_snapshot("kept")), bytes_of("k"));
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tessarin::sync
