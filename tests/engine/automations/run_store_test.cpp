// The run database against real SQLite: the records' JSON forms, the
// statements, the event table, the prune and integrity after a kill.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "base/time/rfc3339.hpp"
#include "engine/automations/run_store.hpp"
#include "support/sqlite_integrity.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// `created` fills both the trigger's firedAt and the run's createdAt, so one literal places a run
// in time. Outcome, skip reason and chat stay unset until a test sets them.
AutomationRun run(std::string id, std::string automation, RunStatus status, std::string_view created) {
  AutomationRun r;
  r.id = std::move(id);
  r.automation_id = std::move(automation);
  r.status = status;
  r.trigger = RunTrigger{.kind = TriggerKind::Manual, .fired_at = {at(created)}, .label = "Run by hand"};
  r.created_at = {at(created)};
  return r;
}

TEST(RunRecordsTest, JsonForms) {
  AutomationRun r = run("run_1", "aut_1", RunStatus::Queued, "2025-03-01T10:00:00Z");
  // The whole text is compared, so key order counts. Flags are written even when false, while the
  // unset skip reason, outcome and chat leave no key at all.
  EXPECT_EQ(run_to_json(r),
            R"({"id":"run_1","automationId":"aut_1","trigger":{"kind":"manual","firedAt":"2025-03-01T10:00:00Z",)"
            R"("catchUp":false,"label":"Run by hand"},"status":"queued","read":false,"archived":false,)"
            R"("createdAt":"2025-03-01T10:00:00Z"})");
  // A skip reason is an object told apart by `code`; `detail` appears just for the kind that
  // carries text.
  r.skip_reason = SkipReason{skip::QueueFull{}};
  EXPECT_NE(run_to_json(r).find(R"("skipReason":{"code":"queue_full"})"), std::string::npos);
  r.skip_reason = SkipReason{skip::Preflight{"nothing new"}};
  EXPECT_NE(run_to_json(r).find(R"("skipReason":{"code":"preflight","detail":"nothing new"})"), std::string::npos);
  // The preflight reason is still set here, so the round trip also covers reading back optional
  // fields.
  r.outcome = RunOutcome::Unknown;
  EXPECT_EQ(run_from_json(run_to_json(r)).value(), r);

  // An empty object reads as all defaults. Written out again, vars and event become null, whereas
  // the unset `seen` and `notBefore` are left out.
  EXPECT_EQ(payload_to_json(payload_from_json("{}").value()),
            R"({"vars":null,"event":null,"ownWorktree":false,"timingOut":false})");
  const struct {
    std::string text;
    std::string error;  // empty: reads
  } payloads[] = {
      {R"({"seen":["refs/heads/main","abc"]})", ""},
      {R"({"seen":["one"]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"seen":["a","b","c"]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"notBefore":"2025-03-01T10:00:00+02:00"})", ""},
      {R"({"ownWorktree":true,"ownWorktree":false})", "duplicate field `ownWorktree`"},
  };
  // On a failure case that reads after all, "ok" is compared with the expected message, so the
  // test reports a mismatch instead of asking a good result for its error.
  for (const auto& p : payloads) {
    auto read = payload_from_json(p.text);
    if (p.error.empty()) EXPECT_TRUE(read) << p.text;
    else EXPECT_EQ(read ? "ok" : read.error().message(), p.error);
  }
  // The offset is applied on reading: 10:00 at +02:00 is the instant 08:00Z.
  EXPECT_EQ(format_rfc3339(payload_from_json(R"({"notBefore":"2025-03-01T10:00:00+02:00"})")->not_before->at),
            "2025-03-01T08:00:00Z");
  // The trigger has no label. catchUp, read and archived are absent too, but the error names the
  // label.
  EXPECT_EQ(run_from_json(R"({"id":"r","automationId":"a","trigger":{"kind":"manual","firedAt":"2025-03-01T10:00:00Z"},)"
                          R"("status":"queued","createdAt":"2025-03-01T10:00:00Z"})")
                .error()
                .message(),
            "missing field `label`");
  EXPECT_TRUE(new_run_id().starts_with("run_"));
  // The 4 characters of "run_" and 32 more.
  EXPECT_EQ(new_run_id().size(), 36U);
}

TEST(RunStoreTest, RunsAndTheirSelections) {
  test::TempDir dir;
  auto store = RunStore::open(dir.path() / "automation-runs.sqlite3").value();
  // The three runs lie a day apart, so each cutoff and order below has one right answer.
  AutomationRun a1 = run("run_a1", "a", RunStatus::Settled, "2025-03-01T10:00:00Z");
  AutomationRun a2 = run("run_a2", "a", RunStatus::Running, "2025-03-02T10:00:00Z");
  a2.chat_id = "chat-1";
  AutomationRun b1 = run("run_b1", "b", RunStatus::Queued, "2025-03-03T10:00:00Z");
  for (const auto& r : {a1, a2, b1}) ASSERT_TRUE(store->insert_run(r, RunPayload{}));

  // Inserting a known id is an error and not an overwrite; SQLite's own text follows the store's
  // prefix.
  auto twice = store->insert_run(a1, RunPayload{});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("automation runs: UNIQUE constraint failed")) << twice.error().message();

  // An unknown id is no failure: the call succeeds and holds an empty optional.
  EXPECT_FALSE(store->load_run("run_none").value());
  EXPECT_EQ(store->load_run("run_a2").value()->first, a2);

  auto ids = [](const Result<std::vector<AutomationRun>>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs.value()) out.push_back(r.id);
    return out;
  };
  // Newest first and across automations; the cutoff of 2 March leaves out run_a1 of 1 March.
  EXPECT_EQ(ids(store->runs_since(at("2025-03-02T00:00:00Z"), 10)), (std::vector<std::string>{"run_b1", "run_a2"}));
  EXPECT_EQ(ids(store->latest_runs("a", 1)), std::vector<std::string>{"run_a2"});
  const RunStatus open[] = {RunStatus::Queued, RunStatus::Running};
  // This selection gives the older run first, the reverse of runs_since.
  EXPECT_EQ(ids(store->runs_with_statuses(open)), (std::vector<std::string>{"run_a2", "run_b1"}));
  EXPECT_EQ(ids(store->chat_runs("chat-1", 5)), std::vector<std::string>{"run_a2"});

  // An update moves the status and chat columns with the record.
  a2.status = RunStatus::Settled;
  a2.chat_id = "chat-2";
  ASSERT_TRUE(store->update_run(a2));
  EXPECT_TRUE(store->chat_runs("chat-1", 5).value().empty());
  EXPECT_EQ(ids(store->runs_with_statuses(open)), std::vector<std::string>{"run_b1"});
  // Updating an id that has no row still reports success.
  ASSERT_TRUE(store->update_run(run("run_unknown", "a", RunStatus::Failed, "2025-03-01T00:00:00Z")));

  // Both of a's runs are settled by now and still count; run_unknown adds no third.
  EXPECT_EQ(store->count_runs_since("a", at("2025-03-01T00:00:00Z")).value(), 2);
  ASSERT_TRUE(store->delete_automation("a"));
  EXPECT_TRUE(store->latest_runs("a", 10).value().empty());
  EXPECT_EQ(store->latest_runs("b", 10).value().size(), 1U);
}

TEST(RunStoreTest, AnUnreadableRecordIsSkippedBySelectionsAndFailsALoad) {
  test::TempDir dir;
  const auto file = dir.path() / "automation-runs.sqlite3";
  auto store = RunStore::open(file).value();
  ASSERT_TRUE(store->insert_run(run("run_ok", "a", RunStatus::Queued, "2025-03-01T10:00:00Z"), RunPayload{}));
  // A second connection to the same file writes the row directly, since insert_run takes a whole
  // AutomationRun and could not store a record with just an id.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO runs (id, automation_id, created_at, status, record) "
                         "VALUES ('run_bad', 'a', 1, 'queued', '{\"id\":\"run_bad\"}')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Two rows match, and the one that cannot be read is dropped without failing the list.
  EXPECT_EQ(store->latest_runs("a", 10).value().size(), 1U);
  // A load of that id reports the parse error, so a damaged record is not mistaken for a missing
  // one.
  EXPECT_TRUE(store->load_run("run_bad").error().message().starts_with("deserialize: missing field"));
  // The column default "{}" is an empty payload.
  EXPECT_EQ(store->load_run("run_ok").value()->second, RunPayload{});
}

TEST(RunStoreTest, EventsCountOnceAndThePruneKeepsOpenRuns) {
  test::TempDir dir;
  auto store = RunStore::open(dir.path() / "automation-runs.sqlite3").value();
  const Timestamp now = at("2025-06-01T00:00:00Z");
  // True means the event was new. The automation and the key together identify it: the same key is
  // refused for a second time under "a" but accepted under "b".
  EXPECT_TRUE(store->record_event("a", "schedule:1", "run_1", at("2025-01-01T00:00:00Z")).value());
  // The refused repeat carries a later time, which must not replace the first one: the prune below
  // still forgets this event as old.
  EXPECT_FALSE(store->record_event("a", "schedule:1", "run_2", now).value());
  EXPECT_TRUE(store->record_event("b", "schedule:1", std::nullopt, now).value());
  EXPECT_TRUE(store->event_seen("a", "schedule:1").value());

  // Old: one settled (pruned), one queued and one running (kept).
  ASSERT_TRUE(store->insert_run(run("run_old_settled", "a", RunStatus::Settled, "2025-01-01T00:00:00Z"), {}));
  ASSERT_TRUE(store->insert_run(run("run_old_queued", "a", RunStatus::Queued, "2025-01-01T00:00:01Z"), {}));
  ASSERT_TRUE(store->insert_run(run("run_old_running", "a", RunStatus::Running, "2025-01-01T00:00:02Z"), {}));
  // 501 recent settled runs: the oldest of them goes.
  for (int i = 0; i < 501; ++i) {
    // One second apart from 24 hours before `now`: run_0 is the oldest at 2025-05-31T00:00:00Z and
    // run_500 the newest at 00:08:20.
    const Timestamp created = now - std::chrono::hours{24} + std::chrono::seconds{i};
    AutomationRun r = run("run_" + std::to_string(i), "a", RunStatus::Settled, format_rfc3339(created));
    ASSERT_TRUE(store->insert_run(r, {}));
  }
  ASSERT_TRUE(store->prune_runs("a", now));
  // The limit lies above the 504 runs inserted, so a smaller count can come from the prune alone.
  const auto kept = store->latest_runs("a", 1000).value();
  EXPECT_EQ(kept.size(), 500U + 2U);  // the 500 newest and the two open old runs
  auto has = [&](std::string_view id) {
    return std::any_of(kept.begin(), kept.end(), [&](const AutomationRun& r) { return r.id == id; });
  };
  EXPECT_TRUE(has("run_old_queued") && has("run_old_running"));
  EXPECT_FALSE(has("run_old_settled") || has("run_0"));
  // The old event is forgotten, so it can fire again.
  EXPECT_FALSE(store->event_seen("a", "schedule:1").value());
  // The event of "b" was recorded at `now`, and the prune was asked for "a".
  EXPECT_TRUE(store->event_seen("b", "schedule:1").value());
  EXPECT_EQ(test::integrity_check(dir.path() / "automation-runs.sqlite3"), "ok");
}

}  // namespace
}  // namespace tessarin::engine::automations
