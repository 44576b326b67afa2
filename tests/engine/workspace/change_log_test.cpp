// Mutate over the document store: an answered change is kept as one small
// record of the registry's change log before its answer, the next start
// applies the records the snapshot lacks, a snapshot save drops those it
// covers, a record replayed over a later change does not undo it, and a
// record that cannot be stored takes the change back, and while the log
// refuses, the worker's snapshot answers no write waiting for its record.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/runtime/task.hpp"
#include "engine/workspace/snapshot_worker.hpp"
#include "sync/store/docs_store.hpp"
#include "support.hpp"
#include "support/refusing_change_log.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

struct ChangeLog : ::testing::Test {
  TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<sync::DocsStore> docs = open_docs();
  std::shared_ptr<tessarin::test::RefusingChangeLog> store = std::make_shared<tessarin::test::RefusingChangeLog>(docs, dir.path());
  std::shared_ptr<WorkspaceHost> host = load(store);
  std::shared_ptr<MutateServices> services = make_services(host);

  std::shared_ptr<sync::DocsStore> open_docs() {
    auto opened = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    EXPECT_TRUE(opened) << opened.error().text();
    return *opened;
  }
  static std::shared_ptr<WorkspaceHost> load(std::shared_ptr<SnapshotStore> from) {
    auto loaded = load_workspace_host(std::move(from), host_options());
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : nullptr;
  }
  static std::shared_ptr<MutateServices> make_services(std::shared_ptr<WorkspaceHost> h) {
    auto s = std::make_shared<MutateServices>();
    s->registry = std::move(h);
    return s;
  }
  std::string call(std::string_view params) {
    auto read = api::read_mutate_params(parse(params));
    if (!read) return "err: bad params: " + read.error().message();
    auto done = rt::block_on(runtime, kept_answer(services, *read));
    return done ? *done : "no answer: " + done.error().message();
  }
  std::size_t records() {
    auto rows = docs->load_outbox(DocsSnapshotStore::doc_id);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }
  std::string stored_snapshot() {
    auto stored = docs->load_snapshot(DocsSnapshotStore::doc_id);
    return stored && *stored ? std::string((*stored)->begin(), (*stored)->end()) : "";
  }
  // The host of the next start on the same store, as a killed engine leaves
  // it: no save after the last answer.
  std::shared_ptr<WorkspaceHost> restart() {
    return load(std::make_shared<DocsSnapshotStore>(docs, dir.path()));
  }
  // The published chats: id, title, whether archived.
  std::string listed() const {
    std::string out;
    for (const auto& chat : *host->watch_chats().get())
      out += chat.id + "=" + chat.title.value_or("") + (chat.archived ? " archived" : "") + ";";
    return out;
  }
  std::string create(std::string_view chat) {
    return call(R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" +
                std::string(test_device) + R"("})");
  }
};

TEST_F(ChangeLog, AChangeKeptOnlyInARecordIsThereAfterARestartAndTheSaveDropsIt) {
  ASSERT_EQ(create("c1"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"kept"})"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"mock","sandbox":"read-only"}})"),
            R"({"ok":true})");
  EXPECT_EQ(records(), 3u);
  EXPECT_EQ(stored_snapshot().find("\"c1\""), std::string::npos);

  auto next = restart();
  ASSERT_TRUE(next);
  EXPECT_EQ(field(*next, "chats", "c1", "title"), R"("kept")");
  EXPECT_NE(field(*next, "chats", "c1", "config").find("read-only"), std::string::npos);
  // The start saves the snapshot, which now holds the records' changes.
  EXPECT_EQ(records(), 0u);
  EXPECT_NE(stored_snapshot().find("\"c1\""), std::string::npos);
  EXPECT_EQ(row_text(*restart(), "chats", "c1"), row_text(*next, "chats", "c1"));
}

TEST_F(ChangeLog, ARecordTheSnapshotAlreadyHoldsDoesNotUndoALaterRename) {
  ASSERT_EQ(create("c1"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"first"})"), R"({"ok":true})");
  auto first = docs->load_outbox(DocsSnapshotStore::doc_id);
  ASSERT_TRUE(first && !first->empty());
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"later"})"), R"({"ok":true})");
  ASSERT_TRUE(host->save_registry_snapshot());
  EXPECT_EQ(records(), 0u);
  // The older records again after the snapshot, as a save that raced them
  // would leave them.
  for (const auto& row : *first) ASSERT_TRUE(docs->add_outbox_batch(DocsSnapshotStore::doc_id, row.batch_id + "x", row.bytes));
  auto next = restart();
  ASSERT_TRUE(next);
  EXPECT_EQ(field(*next, "chats", "c1", "title"), R"("later")");
  EXPECT_EQ(row_text(*next, "chats", "c1"), row_text(*host, "chats", "c1"));
}

TEST_F(ChangeLog, ARecordThatCannotBeStoredTakesTheChangeBackAndLeavesNoTrace) {
  ASSERT_EQ(create("c1"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"kept"})"), R"({"ok":true})");
  const auto before = row_text(*host, "chats", "c1");
  const auto kept = records();
  store->full = true;
  EXPECT_TRUE(call(R"({"op":"renameChat","chatId":"c1","title":"refused"})")
                  .starts_with("err: registry snapshot save failed: sqlite: database or disk is full"));
  EXPECT_TRUE(create("c2").starts_with("err: registry snapshot save failed"));
  EXPECT_EQ(row_text(*host, "chats", "c1"), before);
  EXPECT_EQ(row_text(*host, "chats", "c2"), "none");
  EXPECT_EQ(records(), kept);
  store->full = false;
  ASSERT_TRUE(host->save_registry_snapshot());
  auto next = restart();
  ASSERT_TRUE(next);
  EXPECT_EQ(row_text(*next, "chats", "c1"), before);
  EXPECT_EQ(row_text(*next, "chats", "c2"), "none");
}

TEST_F(ChangeLog, TheWorkersSnapshotWaitsForAWriteOnItsWayToItsKeepSoARefusedOneLeavesNoTrace) {
  ASSERT_EQ(create("c1"), R"({"ok":true})");
  // A Mutate arm's write, recorded and not yet handed to keep.
  registry::WriteRecord record;
  {
    WorkspaceHost::RecordedChanges recording(record);
    host->write([](registry::RegistryDoc& doc) {
      doc.queue_row_op("chats", "c2", registry::RowOpKind::Upsert, {{"title", json::Value("refused")}});
    });
  }
  // The snapshot worker's turn comes between the write and its keep.
  auto between = host->save_snapshot_unless_writing();
  ASSERT_TRUE(between) << between.error().message();
  EXPECT_FALSE(*between);
  EXPECT_EQ(stored_snapshot().find("\"c2\""), std::string::npos);

  store->full = true;
  auto kept = rt::block_on(runtime, host->keep(std::move(record)));
  EXPECT_FALSE(kept);
  store->full = false;
  // Nothing on its way now: the worker saves.
  auto after = host->save_snapshot_unless_writing();
  ASSERT_TRUE(after && *after);
  EXPECT_NE(stored_snapshot().find("\"c1\""), std::string::npos);

  auto next = restart();
  ASSERT_TRUE(next);
  EXPECT_EQ(row_text(*next, "chats", "c2"), "none");
  EXPECT_NE(row_text(*next, "chats", "c1"), "none");
}

TEST_F(ChangeLog, WhileTheLogRefusesTheWorkersSnapshotAnswersNoWriteWaitingInKeep) {
  ASSERT_EQ(create("c1"), R"({"ok":true})");
  store->full = true;
  ASSERT_TRUE(create("c0").starts_with("err: registry snapshot save failed"));
  // From here a keep only asks the flusher: the write below waits in keep
  // when the worker's save comes round.
  host->set_flusher_running(true);
  registry::WriteRecord record;
  {
    WorkspaceHost::RecordedChanges recording(record);
    host->write([](registry::RegistryDoc& doc) {
      doc.queue_row_op("chats", "c2", registry::RowOpKind::Upsert, {{"title", json::Value("refused")}});
    });
  }
  auto kept = rt::spawn(runtime.executor(), host->keep(std::move(record)));
  ASSERT_TRUE(rt::block_on(runtime, host->flush_requests()->notified()));

  auto between = host->save_snapshot_unless_writing();
  ASSERT_TRUE(between) << between.error().message();
  EXPECT_FALSE(*between) << "the save answered a write the change log refuses";
  EXPECT_FALSE(host->flush_kept_changes());
  auto outcome = rt::block_on(runtime, kept.join());
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("database or disk is full"), std::string::npos) << outcome.error().message();
  EXPECT_EQ(stored_snapshot().find("\"c2\""), std::string::npos);

  // Nothing unsettled now: the worker saves again.
  auto after = host->save_snapshot_unless_writing();
  ASSERT_TRUE(after && *after);
  auto next = restart();
  ASSERT_TRUE(next);
  EXPECT_EQ(row_text(*next, "chats", "c2"), "none");
  EXPECT_NE(row_text(*next, "chats", "c1"), "none");
}

TEST_F(ChangeLog, AChangeTakenBackLeavesThePublishedChatsAsTheyWere) {
  ASSERT_EQ(create("c1"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"kept"})"), R"({"ok":true})");
  refresh_views(*host, false);
  const auto before = listed();
  ASSERT_EQ(before, "c1=kept;");
  store->full = true;
  // The engine publishes its views on every change, so a pass runs while
  // the record is being written: it shows the chats as they were, since
  // the change may still be refused.
  std::string shown;
  store->while_refusing = [&] {
    refresh_views(*host, false);
    shown = listed();
  };
  const std::vector<std::string> cases{
      R"({"op":"createChat","chatId":"c2","deviceId":")" + std::string(test_device) + R"("})",
      R"({"op":"renameChat","chatId":"c1","title":"refused"})",
      R"({"op":"setChatArchived","chatId":"c1","archived":true})",
      R"({"op":"deleteChat","chatId":"c1"})",
  };
  for (const auto& params : cases) {
    SCOPED_TRACE(params);
    shown.clear();
    EXPECT_TRUE(call(params).starts_with("err: registry snapshot save failed: sqlite: database or disk is full"));
    EXPECT_EQ(shown, before);
    refresh_views(*host, false);
    EXPECT_EQ(listed(), before);
  }
}

// A change is in the published chats only once its record is stored, and
// it is there by the time its call is answered.
TEST_F(ChangeLog, AChangeIsPublishedOnceStoredAndBeforeItsAnswer) {
  ASSERT_EQ(create("c1"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"kept"})"), R"({"ok":true})");
  refresh_views(*host, false);
  std::string shown;
  store->while_storing = [&] {
    refresh_views(*host, false);
    shown = listed();
  };
  struct Case {
    std::string params;
    std::string answered;  // what is published once the call is answered
  };
  const std::vector<Case> cases{
      {R"({"op":"createChat","chatId":"c2","deviceId":")" + std::string(test_device) + R"("})", "c1=kept;c2=;"},
      {R"({"op":"renameChat","chatId":"c2","title":"second"})", "c1=kept;c2=second;"},
      {R"({"op":"deleteChat","chatId":"c1"})", "c2=second;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto before = listed();
    ASSERT_EQ(call(c.params), R"({"ok":true})");
    EXPECT_EQ(shown, before);
    EXPECT_EQ(listed(), c.answered);
  }
}

// With the snapshot worker and the flusher running: a stored change is
// answered by the views pass its own flush runs, which shows it, however
// little time passed since the pass before; the simulated clock never
// moves, so no answer can wait for a spacing.
struct StoredViews : engine::testing::SimulatedRuntime {
  TempDir dir;
  std::shared_ptr<sync::DocsStore> docs = open_docs();
  std::shared_ptr<tessarin::test::RefusingChangeLog> store =
      std::make_shared<tessarin::test::RefusingChangeLog>(docs, dir.path());
  std::shared_ptr<WorkspaceHost> host;
  std::shared_ptr<MutateServices> services = std::make_shared<MutateServices>();

  // A Mutate call's answer, and the lists published when it came.
  struct Call {
    std::optional<std::string> answer;
    std::string shown;
  };

  StoredViews() {
    auto loaded = load_workspace_host(store, host_options(&clock, ex));
    EXPECT_TRUE(loaded) << loaded.error().message();
    host = *loaded;
    services->registry = host;
    runtime.run_ready();
  }
  std::shared_ptr<sync::DocsStore> open_docs() {
    auto opened = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    EXPECT_TRUE(opened) << opened.error().text();
    return *opened;
  }
  // The published chats (id=title) and spaces (id).
  std::string listed() const {
    std::string out;
    for (const auto& chat : *host->watch_chats().get()) out += chat.id + "=" + chat.title.value_or("") + ";";
    out += "|";
    for (const auto& space : *host->watch_spaces().get()) out += space.id + ";";
    return out;
  }
  std::size_t records() {
    auto rows = docs->load_outbox(DocsSnapshotStore::doc_id);
    return rows ? rows->size() : 0;
  }
  bool unsettled() const {
    return host->read([](const registry::RegistryDoc& doc) { return doc.has_unsettled(); });
  }
  // Runs the tasks, and the flushes coming back from the blocking pool,
  // until `done` holds (simulated time does not move meanwhile).
  bool run_until(const std::function<bool()>& done) {
    test::eventually(
        [&] {
          runtime.run_ready();
          return done();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    runtime.run_ready();
    return done();
  }
  rt::JoinHandle<void> call(std::string params, Call& into) {
    return rt::spawn(ex, [this, params = std::move(params), &into]() -> rt::Awaitable<void> {
      auto read = api::read_mutate_params(parse(params));
      if (!read) {
        into.answer = "err: bad params: " + read.error().message();
        co_return;
      }
      auto done = co_await kept_answer(services, *read);
      into.shown = listed();
      into.answer = std::move(done);
    });
  }
  // Starts the call and waits until its change is stored: the log holds
  // `records_then` records and the change is settled.
  void stored(std::string params, Call& into, std::vector<rt::JoinHandle<void>>& tasks, std::size_t records_then) {
    tasks.push_back(call(std::move(params), into));
    ASSERT_TRUE(run_until([&] { return records() == records_then && !unsettled(); }));
  }
};

TEST_F(StoredViews, ChangesStoredOneAfterAnotherAreEachShownAndAnsweredByTheirOwnFlushsPass) {
  for (const char* id : {"c1", "c2"}) ASSERT_TRUE(create_chat(*host, {.chat_id = id, .device_id = std::string(test_device)}));
  runtime.run_ready();
  ASSERT_EQ(listed(), "c1=;c2=;|");
  std::vector<rt::JoinHandle<void>> tasks;

  // Each change is stored by a flush of its own and answered by that
  // flush's pass, with the lists showing it and what came before.
  struct Step {
    std::string params;
    std::string shown;
  };
  const std::vector<Step> steps{
      {R"({"op":"renameChat","chatId":"c1","title":"one"})", "c1=one;c2=;|"},
      {R"({"op":"renameChat","chatId":"c2","title":"two"})", "c1=one;c2=two;|"},
      {R"({"op":"createSpace","spaceId":"s1","deviceId":")" + std::string(test_device) + R"(","path":"/p1"})",
       "c1=one;c2=two;|s1;"},
      {R"({"op":"renameChat","chatId":"c1","title":"again"})", "c1=again;c2=two;|s1;"},
  };
  std::vector<Call> answers(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].params);
    const auto passes = host->view_passes();
    stored(steps[i].params, answers[i], tasks, records() + 1);
    ASSERT_TRUE(run_until([&] { return answers[i].answer.has_value(); }));
    EXPECT_EQ(*answers[i].answer, R"({"ok":true})");
    EXPECT_EQ(answers[i].shown, steps[i].shown);
    EXPECT_GT(host->view_passes(), passes);
  }
  for (auto& task : tasks) rt::block_on(runtime, task.join());
}

// A change refused right after stored ones is answered its error and never
// shown; the stored ones stay shown, none taken back.
TEST_F(StoredViews, AChangeRefusedAfterStoredOnesIsNeverShownAndTakesNoneBack) {
  ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device)}));
  runtime.run_ready();
  std::vector<rt::JoinHandle<void>> tasks;
  Call first;
  stored(R"({"op":"renameChat","chatId":"c1","title":"first"})", first, tasks, records() + 1);
  ASSERT_TRUE(run_until([&] { return first.answer.has_value(); }));

  Call kept;
  stored(R"({"op":"renameChat","chatId":"c1","title":"kept"})", kept, tasks, records() + 1);
  ASSERT_TRUE(run_until([&] { return kept.answer.has_value(); }));
  EXPECT_EQ(*kept.answer, R"({"ok":true})");
  EXPECT_EQ(kept.shown, "c1=kept;|");
  store->full = true;
  Call refused;
  tasks.push_back(call(R"({"op":"createChat","chatId":"c2","deviceId":")" + std::string(test_device) + R"("})", refused));
  ASSERT_TRUE(run_until([&] { return refused.answer.has_value(); }));
  EXPECT_TRUE(refused.answer->starts_with("err: registry snapshot save failed: sqlite: database or disk is full"))
      << *refused.answer;
  EXPECT_EQ(refused.shown, "c1=kept;|");
  EXPECT_EQ(listed(), "c1=kept;|");
  for (auto& task : tasks) rt::block_on(runtime, task.join());
}

// A damaged record, or then a damaged snapshot, stops the start with the
// file, the table and the record named, and leaves both as they were.
TEST_F(ChangeLog, AnUnreadableRecordOrSnapshotFailsTheStartNamingItAndIsLeftAsItWas) {
  const std::string file = docs->path().string();
  const std::string damaged = "{\"rows\": [";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string refusal;  // how the refusal begins
  };
  const Case cases[] = {
      {"a record",
       [&] { ASSERT_TRUE(docs->add_outbox_batch(DocsSnapshotStore::doc_id, "damaged", std::vector<std::uint8_t>{'{', 'x'})); },
       "registry change log load failed: " + file + " (table chat_outbox, record damaged of registry1) does not read (json: "},
      {"the snapshot",
       [&] {
         ASSERT_TRUE(docs->save_snapshot(DocsSnapshotStore::doc_id,
                                         std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()),
                                         sync::CoveredOutbox{}));
       },
       "registry snapshot load failed: " + file + " (table snapshots, record registry1) does not read ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto next = load_workspace_host(std::make_shared<DocsSnapshotStore>(docs, dir.path()), host_options());
    ASSERT_FALSE(next);
    const std::string& said = next.error().message();
    EXPECT_TRUE(said.starts_with(c.refusal)) << said;
    EXPECT_TRUE(said.ends_with("; nothing was changed, the file was left as it is")) << said;
    EXPECT_EQ(records(), 1u);
  }
  EXPECT_EQ(stored_snapshot(), damaged);
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
