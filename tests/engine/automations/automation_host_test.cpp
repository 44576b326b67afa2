// The automation host: saving with its confirmations and secrets split,
// enabling, deleting, configuring, and the view with its activity days,
// inbox and last runs, on a fixed clock and a fixed zone.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/automation_chats.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/schedules.hpp"
#include "support/temp_dir.hpp"
#include "table_ops.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

// Each test opens a real AutomationHost over a temporary folder, a table of fake operations and a
// clock that the test moves itself. Saving, enabling and deleting go through the host, which
// brings its snapshot up to date; tests that write to the stores directly call publish_view or
// reopen the host before they look at the result. Checks then compare three places: the returned
// value, the stored data and the snapshot.
struct Fixture {
  rt::SimClock timers;
  test::TempDir dir;
  std::shared_ptr<fixtures::TableOps> ops = std::make_shared<fixtures::TableOps>();
  // The host reads this through a closure, so adding to it moves the host's time at once, without
  // reopening.
  Timestamp now = parse_rfc3339("2026-03-10T12:00:00Z").value();
  // Declared last so that it is destroyed first, while the timers, the folder and the time it
  // reads still exist.
  std::shared_ptr<AutomationHost> host;

  Fixture() {
    // In place before the host opens; the view later takes its project name from this entry.
    ops->projects["p"] = {.id = "p", .name = "Project", .path = dir.path().string()};
    reopen();
  }
  // Uses the same data folder each time, so a second call reads what the first host wrote. Callers
  // reset the host beforehand; otherwise the new one would be opened while the old one is still
  // alive. The clock captures this object's address, so a Fixture must not be copied or moved.
  void reopen() {
    host = AutomationHost::open({.data_folder = dir.path() / "data",
                                 .ops = ops,
                                 .clock = [this] { return now; },
                                 .local_zone = parse_time_zone("Europe/Berlin").value(),
                                 .timers = timers,
                                 .env = env::Environment::from_process()})
               .value();
  }
};

api::Automation draft() { return fixtures::daily_automation(); }

TEST(AutomationHostTest, SavingGivesIdsTimesAndKeepsSecretsApart) {
  Fixture f;
  api::Automation a = draft();
  a.created_at = proto::UtcTime{parse_rfc3339("2000-01-01T00:00:00Z").value()};  // not kept
  // The capital in the name and the spaces around the token are deliberate: the name is stored as
  // slack and the token as s3cret. TEAM is left empty so that the tool is not ready yet.
  a.tools = {{.kind = "mcp", .name = "Slack", .command = "slack-mcp", .env = {{"TOKEN", " s3cret "}, {"TEAM", ""}}}};
  const api::Automation saved = f.host->save_automation(a, false).value();
  EXPECT_TRUE(saved.id.starts_with("aut_"));
  // The four characters of the prefix and 32 more.
  EXPECT_EQ(saved.id.size(), 36U);
  EXPECT_EQ(saved.created_at.at, f.now);
  EXPECT_EQ(saved.tools[0].name, "slack");
  EXPECT_FALSE(saved.tools[0].ready);  // TEAM has no value
  // Both keys come back with empty values, so this map cannot tell a stored secret from a missing
  // one; the ready flag does that.
  EXPECT_EQ(saved.tools[0].env, (std::map<std::string, std::string>{{"TEAM", ""}, {"TOKEN", ""}}));
  const std::string defs = fs::read_file(f.dir.path() / "data/automations.json").value();
  EXPECT_EQ(defs.find("s3cret"), std::string::npos);
  // The quotes in the search matter: they match only if the spaces around the token were trimmed
  // before storing.
  EXPECT_NE(fs::read_file(f.dir.path() / "data/automation-secrets.json").value().find("\"s3cret\""), std::string::npos);
  EXPECT_EQ(f.host->store().state_of(saved.id).last_check->at, f.now);

  // An empty field keeps the stored secret; a filled one replaces it.
  api::Automation again = saved;
  // TOKEN comes back empty, just as the host returned it, and TEAM is filled for the first time.
  // The stored pair is then s3cret and core, which makes the tool ready.
  again.tools[0].env = {{"TOKEN", ""}, {"TEAM", "core"}};
  // Moves the clock so that the kept creation time and the new update time can be told apart.
  f.now += std::chrono::minutes{5};
  const api::Automation resaved = f.host->save_automation(again, false).value();
  EXPECT_TRUE(resaved.tools[0].ready);
  EXPECT_EQ(resaved.created_at.at, saved.created_at.at);
  EXPECT_EQ(resaved.updated_at.at, f.now);
  EXPECT_EQ(f.host->store().secrets_of(saved.id).at("slack"),
            (std::map<std::string, std::string>{{"TEAM", "core"}, {"TOKEN", "s3cret"}}));
  // The view never carries a value either.
  EXPECT_EQ(json::write(f.host->snapshot()).find("s3cret"), std::string::npos);
  EXPECT_TRUE(f.host->snapshot().automations.at(0).automation.tools.at(0).ready);

  // A removed key drops its secret; a tool with no values leaves the file.
  again.tools[0].env = {};
  ASSERT_TRUE(f.host->save_automation(again, false));
  EXPECT_TRUE(f.host->store().secrets_of(saved.id).empty());

  // Unknown ids are refused.
  api::Automation stranger = draft();
  stranger.id = "aut_missing";
  EXPECT_EQ(f.host->save_automation(stranger, false).error().message(), "Automation not found");
}

TEST(AutomationHostTest, FullAccessNeedsConfirmationOnlyWhenSwitchingToIt) {
  Fixture f;
  api::Automation a = draft();
  a.action.harness = proto::HarnessKind::Opencode;
  a.action.sandbox = api::Sandbox::DangerFullAccess;
  EXPECT_EQ(f.host->save_automation(a, false).error().message(),
            "Full access needs a second confirmation: the agent can change anything on this computer.");
  // The refused save must leave nothing behind, not even a disabled entry.
  EXPECT_TRUE(f.host->snapshot().automations.empty());
  const api::Automation saved = f.host->save_automation(a, true).value();
  // The confirmation is tied to the change: the stored automation already has full access, so
  // saving it again without the flag succeeds.
  EXPECT_TRUE(f.host->save_automation(saved, false));  // keeping it needs none
  // A validation failure stores nothing.
  api::Automation broken = saved;
  // A name of spaces only counts as no name.
  broken.name = " ";
  EXPECT_EQ(f.host->save_automation(broken, false).error().message(), "Name the automation");
  EXPECT_EQ(f.host->store().find(saved.id)->name, "Nightly");
}

TEST(AutomationHostTest, AHundredAutomationsAtMost) {
  Fixture f;
  std::string first;
  for (int i = 0; i < 100; ++i) {
    auto saved = f.host->save_automation(draft(), false);
    ASSERT_TRUE(saved);
    if (i == 0) first = saved->id;
  }
  EXPECT_EQ(f.host->save_automation(draft(), false).error().message(), "A device can have at most 100 automations");
  // The limit holds for new automations only. With 100 stored, saving one that already has an id
  // still works and leaves the count at 100.
  api::Automation update = *f.host->store().find(first);
  update.name = "Renamed";
  EXPECT_TRUE(f.host->save_automation(update, false));
  EXPECT_EQ(f.host->store().definitions().automations.size(), 100U);
}

TEST(AutomationHostTest, EnableDeleteAndConfigure) {
  Fixture f;
  const api::Automation saved = f.host->save_automation(draft(), false).value();
  // Writes the pause straight into the state, without going through the host, which is why
  // publish_view has to follow before the snapshot is checked.
  ASSERT_TRUE(f.host->store().save([&](DefsFile& defs) -> Result<void> {
    state_entry(defs, saved.id).paused_error = "failed three times";
    state_entry(defs, saved.id).consecutive_failures = 3;
    return {};
  }));
  f.host->publish_view();
  EXPECT_EQ(f.host->snapshot().automations[0].error, "failed three times");
  // A paused automation keeps its schedule but shows no next run.
  EXPECT_FALSE(f.host->snapshot().automations[0].next_run_at);

  f.now += std::chrono::hours{1};
  EXPECT_EQ(f.host->set_enabled("aut_none", true).error().message(), "Automation not found");
  // The pause is kept in the state entry, apart from the automation itself, so enabling has to
  // clear both the error and the failure count there.
  const api::Automation enabled = f.host->set_enabled(saved.id, true).value();
  EXPECT_EQ(enabled.updated_at.at, f.now);
  const AutomationState state = f.host->store().state_of(saved.id);
  EXPECT_FALSE(state.paused_error);
  EXPECT_EQ(state.consecutive_failures, 0U);
  EXPECT_EQ(state.last_check->at, f.now);
  // 09:00 UTC the next day, plus the automation's jitter.
  const auto next = f.host->snapshot().automations[0].next_run_at->at;
  EXPECT_EQ(next, parse_rfc3339("2026-03-11T09:00:00Z").value() + std::chrono::seconds{jitter(saved.id)});

  EXPECT_EQ(f.host->set_max_concurrent_runs(0).error().message(), "Run between 1 and 10 automations at once");
  EXPECT_EQ(f.host->set_max_concurrent_runs(11).error().message(), "Run between 1 and 10 automations at once");
  ASSERT_TRUE(f.host->set_max_concurrent_runs(4));
  // No value means no change: the limit stays at the 4 set just before.
  ASSERT_TRUE(f.host->set_max_concurrent_runs(std::nullopt));
  EXPECT_EQ(f.host->snapshot().max_concurrent_runs, 4U);

  // Delete takes runs, secrets and the memory folder along.
  AutomationRun run;
  run.id = new_run_id();
  run.automation_id = saved.id;
  run.trigger = {.kind = TriggerKind::Manual, .fired_at = {f.now}, .label = "Run by hand"};
  run.created_at = {f.now};
  // Inserted directly, so there is a run for the deletion to remove.
  ASSERT_TRUE(f.host->runs().insert_run(run, {}));
  ASSERT_TRUE(f.host->store().set_secrets(saved.id, {{"t", {{"K", "v"}}}}));
  const auto folder = f.host->automation_folder(saved.id).value();
  // The test creates the folder itself; without it, the check that the folder is gone would prove
  // nothing.
  std::filesystem::create_directories(folder);
  // Deleting an unknown id is an error and must not touch the automation that does exist.
  EXPECT_EQ(f.host->delete_automation("aut_none").error().message(), "Automation not found");
  ASSERT_TRUE(f.host->delete_automation(saved.id));
  EXPECT_FALSE(f.host->store().find(saved.id));
  EXPECT_TRUE(f.host->runs().latest_runs(saved.id, 10).value().empty());
  EXPECT_TRUE(f.host->store().secrets_of(saved.id).empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(f.host->snapshot().automations.empty());
  // The id becomes part of a path, so one that contains path parts gives an error instead of a
  // folder.
  EXPECT_EQ(f.host->automation_folder("../x").error().message(), "invalid automation id");
}

// Builds a run with a new id whose trigger and creation share one time. Leaving out the outcome
// stands for a run that ended without a report. The time must be valid RFC 3339 text, since the
// parsed value is taken without a check.
AutomationRun run_at(const std::string& automation, RunStatus status, std::string_view created,
                     std::optional<RunOutcome> outcome = std::nullopt) {
  AutomationRun r;
  r.id = new_run_id();
  r.automation_id = automation;
  r.status = status;
  r.outcome = outcome;
  r.trigger = {.kind = TriggerKind::Schedule, .fired_at = {parse_rfc3339(created).value()}, .label = "Daily"};
  r.created_at = {parse_rfc3339(created).value()};
  return r;
}

TEST(AutomationHostTest, TheViewCountsLocalDaysAndPicksTheInbox) {
  Fixture f;
  const std::string id = f.host->save_automation(draft(), false).value().id;
  // A second automation with skipped runs only, to show which run counts as the last one when
  // there is nothing better.
  const std::string quiet = f.host->save_automation(draft(), false).value().id;
  // Berlin is UTC+1 in March: 23:59 yesterday local is 22:59Z, 00:01 today local is 23:01Z.
  std::vector<AutomationRun> runs = {
      run_at(id, RunStatus::Settled, "2026-03-09T22:59:00Z", RunOutcome::Done),       // yesterday, finding
      run_at(id, RunStatus::Settled, "2026-03-09T23:01:00Z", RunOutcome::NoAction),   // today, no finding
      run_at(id, RunStatus::Failed, "2026-03-10T08:00:00Z"),                          // today, failure
      run_at(id, RunStatus::Skipped, "2026-03-10T09:00:00Z"),                         // today, skipped
      run_at(id, RunStatus::Settled, "2026-03-10T10:00:00Z"),                         // no report: inbox
      run_at(id, RunStatus::Cancelled, "2026-03-10T10:30:00Z", RunOutcome::Done),     // finding, not inbox
      run_at(id, RunStatus::Running, "2026-03-10T11:00:00Z"),
      run_at(id, RunStatus::Queued, "2026-03-10T11:30:00Z"),
      run_at(quiet, RunStatus::Skipped, "2026-03-10T11:00:00Z"),
      run_at(quiet, RunStatus::Skipped, "2026-03-10T11:10:00Z"),
  };
  // A failed run and the running one share a chat, and the view must list that chat once, with the
  // automation it belongs to.
  runs[2].chat_id = "chat-old";
  runs[6].chat_id = "chat-old";
  for (const auto& r : runs) ASSERT_TRUE(f.host->runs().insert_run(r, {}));
  // The runs went straight into the store, so the snapshot does not know them yet.
  f.host->publish_view();
  const api::AutomationList view = f.host->snapshot();
  ASSERT_EQ(view.automations.size(), 2U);
  const api::AutomationListEntry& entry = view.automations[0];
  // One bucket per local day, oldest first, so 29 is today and 28 is yesterday.
  ASSERT_EQ(entry.activity.size(), 30U);
  EXPECT_EQ(entry.activity[28], (api::ActivityBucket{.runs = 1, .findings = 1}));
  // Seven runs fall on this local day. The skipped one is counted apart, which leaves six. The
  // finding is the cancelled run with the outcome Done, and a settled run without a report counts
  // as no finding.
  EXPECT_EQ(entry.activity[29], (api::ActivityBucket{.runs = 6, .findings = 1, .failures = 1, .skipped = 1}));
  EXPECT_EQ(entry.running, 1U);
  EXPECT_EQ(entry.queued, 1U);
  EXPECT_EQ(entry.last_run->id, runs[7].id);  // the newest that is not skipped
  EXPECT_EQ(entry.project_name, "Project");
  EXPECT_EQ(view.automations[1].last_run->id, runs[9].id);  // all skipped: the newest of them
  std::vector<std::string> inbox;
  for (const auto& r : view.inbox) inbox.push_back(r.id);
  // Newest first: the settled run without a report, the failed one and the one with a finding.
  // Runs that ended with no action, were skipped or cancelled, or are still open stay out.
  EXPECT_EQ(inbox, (std::vector<std::string>{runs[4].id, runs[2].id, runs[0].id}));
  EXPECT_EQ(view.chats, (std::map<std::string, std::string>{{"chat-old", id}}));
  EXPECT_EQ(view.sign_in, std::vector<std::string>{"linear"});
  EXPECT_NE(json::write(view).find(R"("signIn":["linear"])"), std::string::npos);

  // Publishing without a change announces nothing.
  auto watcher = f.host->watch();
  f.host->publish_view();
  EXPECT_FALSE(watcher.ready_now());
  // Connected accounts are kept in the same secrets store, under a fixed key in place of an
  // automation id. The user entry is what the view shows.
  ASSERT_TRUE(f.host->store().set_secrets(std::string(integrations_key), {{"linear", {{"user", "Linear"}}}}));
  f.host->publish_view();
  EXPECT_TRUE(watcher.ready_now());
  EXPECT_EQ(f.host->snapshot().integrations, (std::map<std::string, std::string>{{"linear", "Linear"}}));
}

TEST(AutomationHostTest, ARestartKeepsEverything) {
  Fixture f;
  const api::Automation saved = f.host->save_automation(draft(), false).value();
  ASSERT_TRUE(f.host->set_max_concurrent_runs(3));
  // Drops the first host before the second opens the folder, so what is compared below can only
  // have come from disk.
  f.host.reset();
  f.reopen();
  EXPECT_EQ(f.host->store().find(saved.id), saved);
  EXPECT_EQ(f.host->snapshot().max_concurrent_runs, 3U);
  EXPECT_EQ(f.host->snapshot().automations.size(), 1U);
}


TEST(AutomationHostTest, ListingRunsFiltersAndBoundsTheLimit) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    // The runs of a are at midnight and those of b an hour later on the same days, so the newest
    // of all belongs to b. Neither id has a saved automation; listing works on the runs alone.
    ASSERT_TRUE(f.host->runs().insert_run(run_at("a", RunStatus::Settled, "2026-03-0" + std::to_string(i + 1) + "T00:00:00Z"), {}));
    ASSERT_TRUE(f.host->runs().insert_run(run_at("b", RunStatus::Failed, "2026-03-0" + std::to_string(i + 1) + "T01:00:00Z"), {}));
  }
  // October 1 is 160 days before the fixture's date.
  ASSERT_TRUE(f.host->runs().insert_run(run_at("a", RunStatus::Settled, "2025-10-01T00:00:00Z"), {}));  // past 90 days
  // Seven runs are stored. Without an id the old one is left out, which gives 6; with the id a it
  // is included, 3 + 1 = 4.
  const struct {
    api::RunsParams params;
    std::size_t count;
  } cases[] = {
      {{}, 6},                                                    // every automation, the last 90 days
      {{.id = "a"}, 4},                                           // one automation, however old
      {{.status = RunStatus::Failed}, 3},
      {{.id = "a", .status = RunStatus::Failed}, 0},
      {{.limit = 0}, 1},                                          // 0 counts as 1
      {{.limit = 2}, 2},
      {{.limit = 100000}, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(f.host->list_runs(c.params).value().size(), c.count);
  // Newest first.
  EXPECT_EQ(f.host->list_runs({.limit = 1}).value().front().created_at.at, parse_rfc3339("2026-03-03T01:00:00Z").value());
}


TEST(AutomationHostTest, OpeningRestoresTheRunsLeftRunning) {
  Fixture f;
  AutomationRun older = run_at("a", RunStatus::Running, "2026-03-10T08:00:00Z");
  older.chat_id = "chat-1";
  // A run that waits for input is as unfinished as a running one. Both have the same chat, and
  // only one watch fits a chat, so the later run must win.
  AutomationRun later = run_at("a", RunStatus::AwaitingInput, "2026-03-10T09:00:00Z");
  later.chat_id = "chat-1";
  AutomationRun done = run_at("a", RunStatus::Settled, "2026-03-10T10:00:00Z");
  done.chat_id = "chat-2";
  // Unfinished, but without a chat there is nothing to watch.
  AutomationRun chatless = run_at("a", RunStatus::Running, "2026-03-10T10:30:00Z");
  for (const auto& r : {older, later, done, chatless}) ASSERT_TRUE(f.host->runs().insert_run(r, {}));
  // Makes the opening time differ from each run's own time, so the check on since below shows
  // which of them is used.
  f.now += std::chrono::hours{1};
  f.host.reset();
  f.reopen();
  const auto watched = f.host->watched_runs();
  ASSERT_EQ(watched.size(), 1U);
  // The watch begins at the time of opening, not when the run was created, and is marked as
  // restored.
  EXPECT_EQ(watched.at("chat-1"), (RunWatch{.run_id = later.id, .since = f.now, .restored = true}));
  // This is a free function, not a call on the host, so opening must also fill the list it
  // consults. The settled run's chat is not on it.
  EXPECT_TRUE(is_automation_chat("chat-1"));
  EXPECT_FALSE(is_automation_chat("chat-2"));
  // Has to clear both places: the host's own watch list and the one behind is_automation_chat.
  f.host->unwatch_chat("chat-1");
  EXPECT_TRUE(f.host->watched_runs().empty());
  EXPECT_FALSE(is_automation_chat("chat-1"));
}

}  // namespace
}  // namespace tessarin::engine::automations
