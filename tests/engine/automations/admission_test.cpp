// Admission and the start pass: the hourly rate, a running or queued run,
// quiet hours across midnight, items fanned out with their ids, events
// acted on once; the global and per-automation limits, runs that can never
// start, and the pause after five failed starts with its notices.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/automations/admission.hpp"
#include "engine/automations/run_start.hpp"
#include "run_fixture.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using fixtures::at;
using namespace std::chrono_literals;

// Every case works on a fresh RunFixture: it stores automations and past runs, drives the code
// under test to its end through await, and compares the runs it gets back or loads again.
// evaluate_event only decides whether an event becomes a queued run, a skipped run or no run at
// all; start_queued_runs later moves queued runs on. Time is the fixture's now, which the tests
// pass into events and move by hand, so ages and window edges are exact.
FiredEvent event(std::string label, Timestamp now, std::optional<std::string> id = std::nullopt) {
  FiredEvent e;
  e.trigger = RunTrigger{.kind = TriggerKind::Schedule, .event_id = std::move(id), .fired_at = proto::UtcTime{now},
                         .label = std::move(label)};
  return e;
}

// Folds the result into one string so that a table row can state its outcome as text. Only the
// first run is looked at, so it suits events that give at most one. A skipped run must carry a
// reason, because skip_reason is dereferenced without a check.
std::string admitted(fixtures::RunFixture& f, const api::Automation& a, FiredEvent e) {
  auto runs = f.await(evaluate_event(f.host, a, std::move(e)));
  if (!runs) return "error: " + runs.error().message();
  if (runs->empty()) return "nothing";
  const AutomationRun& run = runs->front();
  if (run.status != RunStatus::Skipped) return std::string(run_status_word(run.status));
  return "skipped " + json::write(json::to_value(*run.skip_reason));
}

TEST(AdmissionTest, ThePolicyDecides) {
  // The first three numbers are the policy, the next three say how many runs are planted before
  // the event arrives, and outcome is the text admitted returns.
  struct Case {
    const char* name;
    std::uint32_t max_concurrent, queue_depth, per_hour;
    int running, queued, earlier_this_hour;
    std::string outcome;
  };
  // A queue depth of 0 still lets a run in when nothing is running or waiting, as the first row
  // shows. A full queue refuses even with free slots: in the fourth row nothing runs and three
  // could, but five waiting runs already fill the depth of 5. With four waiting, the next row has
  // room for one more.
  const std::vector<Case> cases = {
      {"free", 1, 0, 20, 0, 0, 0, "queued"},
      {"one running, no queue", 1, 0, 20, 1, 0, 0, R"(skipped {"code":"previous_running"})"},
      {"one queued, no queue", 1, 0, 20, 0, 1, 0, R"(skipped {"code":"queue_full"})"},
      {"queue of five full", 3, 5, 20, 0, 5, 0, R"(skipped {"code":"queue_full"})"},
      {"queue has room while one runs", 1, 5, 20, 1, 4, 0, "queued"},
      {"the hour's runs used up", 1, 5, 20, 0, 0, 20, R"(skipped {"code":"rate_limited"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since runs left over from the row before would count against this
    // row's limits.
    fixtures::RunFixture f;
    api::Automation a = fixtures::daily_automation();
    a.policy.max_concurrent = c.max_concurrent;
    a.policy.queue_depth = c.queue_depth;
    a.policy.max_runs_per_hour = c.per_hour;
    a = f.put(a, f.now);
    for (int i = 0; i < c.running; ++i) f.put_run(a.id, RunStatus::Running, f.now - 10min);
    for (int i = 0; i < c.queued; ++i) f.put_run(a.id, RunStatus::Queued, f.now - 5min);
    // Half an hour back keeps these inside the hour the rate looks at. In the last row, twenty of
    // them meet a limit of 20, so the new run is one too many.
    for (int i = 0; i < c.earlier_this_hour; ++i) f.put_run(a.id, RunStatus::Settled, f.now - 30min);
    f.put_run(a.id, RunStatus::Skipped, f.now - 1min);  // skipped runs never count
    EXPECT_EQ(admitted(f, a, event("Daily", f.now)), c.outcome);
  }
}

TEST(AdmissionTest, QuietHoursAcrossMidnightKeepOnlyTheNewestWaiting) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  a.triggers = {api::ScheduleTrigger{.preset = api::SchedulePreset::Daily, .tz = "Europe/Berlin"}};
  // The start is later than the end, so the window runs over midnight. Berlin is at UTC+1 on this
  // date, which makes it 21:00Z to 06:00Z.
  a.policy.quiet_hours = api::QuietHours{.start = "22:00", .end = "07:00"};
  a = f.put(a, f.now);
  f.now = at("2026-03-10T22:30:00Z");  // 23:30 in Berlin
  auto first = f.await(evaluate_event(f.host, a, event("first", f.now))).value();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].status, RunStatus::Queued);
  EXPECT_EQ(f.payload(first[0].id).not_before->at, at("2026-03-11T06:00:00Z"));  // 07:00 in Berlin
  // This is 01:00 in Berlin: the next day, but still the same quiet window, so the second event
  // meets the run that is already waiting.
  f.now = at("2026-03-11T00:00:00Z");
  auto second = f.await(evaluate_event(f.host, a, event("second", f.now))).value();
  EXPECT_EQ(second[0].status, RunStatus::Queued);
  // The first vector holds the run as it was at admission, so the change made by the second event
  // shows only after loading it again.
  EXPECT_EQ(f.load(first[0].id).status, RunStatus::Skipped);
  EXPECT_EQ(f.load(first[0].id).skip_reason, SkipReason{skip::QuietHours{}});

  // The waiting run does not start before the window ends; a manual run
  // ignores quiet hours.
  f.await(start_queued_runs(f.host));
  // The clock still reads 00:00Z, six hours before the window ends.
  EXPECT_EQ(f.load(second[0].id).status, RunStatus::Queued);
  auto manual = f.await(evaluate_event(f.host, a, FiredEvent::manual_run("Run now", f.now))).value();
  EXPECT_FALSE(f.payload(manual[0].id).not_before);
  // Exactly the run's not_before, so the start pass has to treat that instant as already open.
  f.now = at("2026-03-11T06:00:00Z");
  f.await(start_queued_runs(f.host));
  EXPECT_EQ(f.load(second[0].id).status, RunStatus::Running);
}

TEST(AdmissionTest, EventsAreActedOnOnceAndAMissingProjectIsRecorded) {
  fixtures::RunFixture f;
  api::Automation a = f.put(fixtures::daily_automation(), f.now);
  EXPECT_EQ(admitted(f, a, event("Daily", f.now, "schedule:x")), "queued");
  // A repeated event id gives an empty list, not even a skipped run.
  EXPECT_EQ(admitted(f, a, event("Daily", f.now, "schedule:x")), "nothing");
  api::Automation elsewhere = a;
  elsewhere.id = "aut_elsewhere";
  elsewhere.project_id = "gone";
  // Stored under its own id, so the run queued above for the first automation has no part in what
  // follows.
  elsewhere = f.put(elsewhere, f.now);
  auto runs = f.await(evaluate_event(f.host, elsewhere, FiredEvent::manual_run("Run now", f.now))).value();
  ASSERT_EQ(runs.size(), 1U);
  // The missing project comes back as a skipped run with a reason, not as an error from
  // evaluate_event.
  EXPECT_EQ(runs[0].skip_reason, SkipReason{skip::MissingProject{}});
  EXPECT_FALSE(runs[0].read);
}

TEST(AdmissionTest, ScriptItemsBecomeRunsOncePerIdAndVersion) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  // Two item runs and a manual run are queued here with no start pass between them, so the queue
  // needs room for all of them.
  a.policy.queue_depth = 10;
  // Item a has no version and one value that is an object; item b has a version and no vars. The
  // script hands its items over by writing them to the path in OUTPUT_FILE.
  a.preflight = api::Preflight{api::Script{
      .command = R"(printf '{"items":[{"id":"a","vars":{"n":{"k":1},"title":"T"}},{"id":"b","version":"2"}]}' > "$OUTPUT_FILE")"}};
  a = f.put(a, f.now);
  auto runs = f.await(evaluate_event(f.host, a, event("Daily", f.now, "schedule:1"))).value();
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[0].trigger.label, "Daily · item a");
  EXPECT_EQ(runs[1].trigger.label, "Daily · item b");
  const RunPayload payload = f.payload(runs[0].id);
  // Each item variable gets the prefix "item.". A string is kept as it is, so T stays T, while the
  // object becomes its JSON text. The missing version turns into an empty string.
  EXPECT_EQ(json::write(payload.vars), R"({"item.id":"a","item.n":"{\"k\":1}","item.title":"T","item.version":""})");
  EXPECT_EQ(json::write(payload.event),
            R"([{"label":"Item a: n","text":"{\"k\":1}"},{"label":"Item a: title","text":"T"}])");
  // The same items from a later event make nothing new.
  auto again = f.await(evaluate_event(f.host, a, event("Daily", f.now, "schedule:2"))).value();
  // The event id is new, so only the item ids and versions can tell that these items were handled
  // before.
  EXPECT_TRUE(again.empty());
  // A manual run skips the preflight.
  auto manual = f.await(evaluate_event(f.host, a, FiredEvent::manual_run("Run now", f.now))).value();
  ASSERT_EQ(manual.size(), 1U);
  EXPECT_EQ(manual[0].trigger.label, "Run now");
}

TEST(RunStartTest, LimitsAndRunsThatCanNeverStart) {
  fixtures::RunFixture f;
  f.host->set_max_concurrent_runs(2).value();
  api::Automation one = f.put(fixtures::daily_automation(), f.now);
  api::Automation two = one;
  two.id = "aut_two";
  two = f.put(two, f.now);
  api::Automation off = one;
  off.id = "aut_off";
  off.enabled = false;
  off = f.put(off, f.now);
  // No automation with this id is ever stored. The runs are planted from oldest to newest, which
  // is the order the expected results follow.
  const AutomationRun deleted = f.put_run("aut_deleted", RunStatus::Queued, f.now - 9min);
  const AutomationRun disabled = f.put_run(off.id, RunStatus::Queued, f.now - 8min);
  AutomationRun manual = f.put_run(off.id, RunStatus::Queued, f.now - 7min);
  manual.trigger.kind = TriggerKind::Manual;
  // Changing the local copy is not enough; the start pass reads the stored run, so the new kind
  // has to be written back.
  f.host->runs().update_run(manual).value();
  const AutomationRun a1 = f.put_run(one.id, RunStatus::Queued, f.now - 6min);
  const AutomationRun a2 = f.put_run(one.id, RunStatus::Queued, f.now - 5min);  // waits: its automation runs one
  const AutomationRun b1 = f.put_run(two.id, RunStatus::Queued, f.now - 4min);  // the global limit of 2 is reached
  // The first two runs end without using a slot. The manual run and a1 then take both slots, and
  // a2 and b1 are left waiting.
  f.await(start_queued_runs(f.host));
  EXPECT_EQ(f.load(deleted.id).status, RunStatus::Cancelled);
  EXPECT_EQ(f.load(deleted.id).error, "The automation was deleted");
  EXPECT_EQ(f.load(disabled.id).skip_reason, SkipReason{skip::Disabled{}});
  EXPECT_EQ(f.load(manual.id).status, RunStatus::Running);
  EXPECT_EQ(f.load(a1.id).status, RunStatus::Running);
  EXPECT_EQ(f.load(a2.id).status, RunStatus::Queued);
  EXPECT_EQ(f.load(b1.id).status, RunStatus::Queued);
  // Only the two runs that started asked for a chat.
  ASSERT_EQ(f.ops->created.size(), 2U);
  const RunChatRequest& request = f.ops->created[1];
  EXPECT_EQ(request.title, "Nightly: Run now");
  EXPECT_EQ(request.sandbox, api::Sandbox::WorkspaceWrite);  // a worktree by default
  EXPECT_TRUE(request.auto_approve);
  EXPECT_EQ(request.worktree_base, "HEAD");  // no git here: the base's name
  // The watch list is keyed by chat id, so the started run must already have its chat stored.
  EXPECT_EQ(f.host->watched_runs().at(*f.load(a1.id).chat_id).run_id, a1.id);
  EXPECT_FALSE(request.run_key.empty());
}

TEST(RunStartTest, FiveFailedStartsPauseTheAutomationWithNotices) {
  fixtures::RunFixture f;
  f.ops->start_failure = "no agent";
  api::Automation a = fixtures::daily_automation();
  a.delivery.notify = api::Notify::Never;
  a = f.put(a, f.now);
  // A copy that differs only in its id and its notify setting, so any difference in the notices
  // comes from that setting.
  api::Automation told = a;
  told.id = "aut_told";
  told.delivery.notify = api::Notify::Failure;
  told = f.put(told, f.now);
  // One round more than the pause needs: the sixth failure shows that the count goes on while the
  // pause and its notice are not repeated.
  for (int i = 0; i < 6; ++i) {
    AutomationRun run = f.put_run(a.id, RunStatus::Queued, f.now);
    run.trigger.kind = TriggerKind::Manual;  // manual runs start even when paused
    f.host->runs().update_run(run).value();
    AutomationRun other = f.put_run(told.id, RunStatus::Queued, f.now);
    other.trigger.kind = TriggerKind::Manual;
    f.host->runs().update_run(other).value();
    f.await(start_queued_runs(f.host));
    EXPECT_EQ(f.load(run.id).status, RunStatus::Failed);
    EXPECT_EQ(f.load(run.id).error, "no agent");
    // A run whose start failed may have no chat id; the empty string then stands in for the
    // lookup.
    EXPECT_FALSE(f.host->watched_runs().contains(f.load(run.id).chat_id.value_or("")));
  }
  EXPECT_EQ(f.host->store().state_of(a.id).consecutive_failures, 6U);
  // The count is 6 by now, but the text still names the 5 failures that caused the pause. Failures
  // two, four and six give no notice to either automation.
  EXPECT_EQ(f.host->store().state_of(a.id).paused_error, "Paused after 5 failures in a row. Last error: no agent");
  // Never told: only the pause. Told of failures: the first, the third and the pause.
  EXPECT_EQ(f.ops->notices,
            (std::vector<std::pair<std::string, std::string>>{
                {"Nightly", "Run failed: no agent"},
                {"Nightly", "3 runs in a row failed: no agent"},
                {"Nightly", "Paused after 5 failed runs. Turn it on again once it's fixed."},
                {"Nightly", "Paused after 5 failed runs. Turn it on again once it's fixed."},
            }));
}

}  // namespace
}  // namespace tessarin::engine::automations
