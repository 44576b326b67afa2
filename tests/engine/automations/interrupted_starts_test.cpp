// Runs cut by a stop or a kill at the seams of their start: the run is
// stored running with its chat before the chat hears of it, a restart takes
// the chat over (made when missing, its prompt sent once), a run ended for
// never starting takes its waiting prompt back, and a schedule occurrence
// whose preflight a stop cut is evaluated again at the next start, with a
// once-schedule turned off only once its run is stored.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/automations/firing.hpp"
#include "engine/automations/run_start.hpp"
#include "engine/automations/run_watch.hpp"
#include "run_fixture.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using fixtures::at;
using namespace std::chrono_literals;

api::Automation messaging(api::Automation a) {
  a.action.kind = api::ActionKind::MessageChat;
  a.action.chat = "c-target";
  return a;
}

TEST(InterruptedStarts, TheRunIsStoredRunningWithItsChatBeforeTheChatHearsOfIt) {
  for (const bool message_chat : {false, true}) {
    SCOPED_TRACE(message_chat ? "message_chat" : "new_chat");
    fixtures::RunFixture f;
    f.ops->chats["c-target"] = {};
    api::Automation a = fixtures::daily_automation();
    if (message_chat) a = messaging(a);
    a = f.put(a, f.now);
    const AutomationRun run = f.put_run(a.id, RunStatus::Queued, f.now - 1min);
    std::optional<AutomationRun> stored;
    std::string told;
    f.ops->on_hand_over = [&](const std::string& chat_id) {
      told = chat_id;
      stored = f.load(run.id);
    };
    f.await(start_queued_runs(f.host));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, RunStatus::Running);
    EXPECT_EQ(stored->chat_id, told);
    EXPECT_EQ(f.load(run.id).status, RunStatus::Running);
  }
}

// A run the store holds running with a chat, as a kill between the run's
// write and the chat's making leaves it; the chat may hold the prompt.
struct TakeOverCase {
  const char* name;
  bool message_chat;
  bool chat_holds_prompt;
  std::size_t handed;  // prompts handed to the chat at the restart
};

TEST(InterruptedStarts, ARestartTakesTheRunsChatOverAndSendsItsPromptOnce) {
  const std::vector<TakeOverCase> cases = {
      {"new chat, cut before the chat was made", false, false, 1},
      {"new chat, prompt already there", false, true, 0},
      {"message chat, cut before the prompt", true, false, 1},
      {"message chat, prompt already there", true, true, 0},
  };
  for (const TakeOverCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RunFixture f;
    f.ops->chats["c-target"] = {};
    api::Automation a = fixtures::daily_automation();
    if (c.message_chat) a = messaging(a);
    a = f.put(a, f.now);
    AutomationRun run = f.put_run(a.id, RunStatus::Queued, f.now - 1min);
    const std::string chat = c.message_chat ? "c-target" : "c-made-for-the-run";
    run.status = RunStatus::Running;
    run.chat_id = chat;
    run.started_at = proto::UtcTime{f.now - 1min};
    ASSERT_TRUE(f.host->runs().update_run(run));
    if (c.chat_holds_prompt) f.ops->held_prompts[chat].insert(prompt_id_of(run.id));

    f.reopen();
    f.await(start_queued_runs(f.host));
    f.await(start_queued_runs(f.host));  // a later pass takes nothing over again
    const std::size_t handed = f.ops->created.size() + f.ops->sent.size();
    EXPECT_EQ(handed, c.handed);
    if (!c.message_chat && handed == 1) {
      EXPECT_EQ(f.ops->created[0].chat_id, chat);
      EXPECT_EQ(f.ops->created[0].prompt_id, prompt_id_of(run.id));
      EXPECT_NE(f.ops->created[0].prompt.find("Check the build"), std::string::npos);
    }
    if (c.message_chat && handed == 1) EXPECT_EQ(f.ops->sent[0].first, chat);
    EXPECT_EQ(f.load(run.id).status, RunStatus::Running);
    EXPECT_EQ(f.load(run.id).chat_id, chat);
  }
}

TEST(InterruptedStarts, ARunEndedForNeverStartingTakesItsWaitingPromptBack) {
  for (const bool restored : {true, false}) {
    SCOPED_TRACE(restored ? "restored at the opening" : "started by this engine");
    fixtures::TimedRunFixture t;
    fixtures::RunFixture& f = t.f;
    api::Automation a = fixtures::daily_automation();
    a = f.put(a, f.now);
    AutomationRun run = f.put_run(a.id, RunStatus::Queued, f.now - 1min);
    if (restored) {
      run.status = RunStatus::Running;
      run.chat_id = "c-run";
      run.started_at = proto::UtcTime{f.now};
      ASSERT_TRUE(f.host->runs().update_run(run));
      f.reopen();
    } else {
      f.await(start_queued_runs(f.host));
    }
    const std::string chat = *f.load(run.id).chat_id;
    t.pass(599s);
    f.await(watch_runs(f.host));
    EXPECT_TRUE(f.ops->withdrawn.empty());
    t.pass(2s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(run.id).status, RunStatus::Failed);
    EXPECT_EQ(f.load(run.id).error, restored ? "Tessarin restarted during the run" : "The run never started");
    ASSERT_EQ(f.ops->withdrawn.size(), 1U);
    EXPECT_EQ(f.ops->withdrawn[0], std::make_pair(chat, prompt_id_of(run.id)));
  }
}

TEST(InterruptedStarts, APreflightCutByAStopIsEvaluatedAgainAndTheOnceScheduleTurnsOffAfterItsRun) {
  fixtures::RunFixture f;
  f.now = at("2026-03-01T00:00:00Z");
  f.reopen();
  api::Automation a = fixtures::daily_automation();
  a.triggers = {api::ScheduleTrigger{.preset = api::SchedulePreset::Once,
                                     .at = proto::UtcTime{at("2026-03-10T09:30:00Z")}}};
  // A preflight that outlasts the stop.
  a.preflight = api::Preflight{api::Script{.command = "sleep 30"}};
  a = f.put(a, at("2026-03-10T09:00:00Z"));
  f.now = at("2026-03-10T09:32:00Z") + 90s;

  {
    rt::TaskTracker tasks;
    const EventTasks event_tasks{.tracker = &tasks, .executor = f.runtime.executor()};
    f.await(fire_schedules(f.host, f.now, event_tasks));
    const std::string event = "schedule:2026-03-10T09:30:00+00:00";
    for (int i = 0; i < 500 && !f.host->runs().event_seen(a.id, event).value(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(f.host->runs().event_seen(a.id, event).value());
    // The scheduler's stop: the evaluation ends in its preflight.
    tasks.abort_all();
    f.await(tasks.wait());
  }
  EXPECT_TRUE(f.runs_of(a.id).empty());
  EXPECT_TRUE(f.host->store().find(a.id)->enabled) << "turned off without a run";

  // The next start, with a preflight that lets the run go.
  a.preflight.reset();
  a = f.put(a, f.host->store().state_of(a.id).last_check->at);
  f.now += 5min;
  f.reopen();
  f.await(resume_cut_evaluations(f.host, {}));
  const std::vector<AutomationRun> runs = f.runs_of(a.id);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].status, RunStatus::Queued);
  ASSERT_TRUE(runs[0].trigger.scheduled_for);
  EXPECT_EQ(runs[0].trigger.scheduled_for->at, at("2026-03-10T09:30:00Z"));
  EXPECT_EQ(runs[0].trigger.label, "Once at 2026-03-10 09:30 UTC");
  EXPECT_FALSE(f.host->store().find(a.id)->enabled);

  // Nothing is left to take up at the start after.
  f.reopen();
  f.await(resume_cut_evaluations(f.host, {}));
  EXPECT_EQ(f.runs_of(a.id).size(), 1U);
}

TEST(InterruptedStarts, ACutEvaluationThatCannotRunAgainIsRecordedSkipped) {
  struct Case {
    const char* name;
    std::string event_id;
    bool enabled;
    std::string reason;
    TriggerKind kind;
  };
  const std::vector<Case> cases = {
      {"a git event", "git:refs/heads/main:abc123", true, R"({"code":"engine_offline"})", TriggerKind::Git},
      {"a schedule of an automation turned off", "schedule:2026-03-10T09:00:00+00:00", false,
       R"({"code":"disabled"})", TriggerKind::Schedule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RunFixture f;
    api::Automation a = fixtures::daily_automation();
    a.enabled = c.enabled;
    a = f.put(a, f.now);
    const std::string cut_run = new_run_id();
    ASSERT_TRUE(f.host->runs().record_event(a.id, c.event_id, cut_run, f.now - 10min).value());
    f.reopen();
    f.await(resume_cut_evaluations(f.host, {}));
    const std::vector<AutomationRun> runs = f.runs_of(a.id);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].id, cut_run);
    EXPECT_EQ(runs[0].status, RunStatus::Skipped);
    EXPECT_EQ(json::write(json::to_value(*runs[0].skip_reason)), c.reason);
    EXPECT_EQ(runs[0].trigger.kind, c.kind);
  }
}

TEST(InterruptedStarts, OnlyTheNewestCutOccurrenceOfAnAutomationRunsAgain) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  a = f.put(a, f.now);
  const std::string older = new_run_id();
  const std::string newer = new_run_id();
  ASSERT_TRUE(f.host->runs().record_event(a.id, "schedule:2026-03-08T09:00:00+00:00", older, f.now - 48h).value());
  ASSERT_TRUE(f.host->runs().record_event(a.id, "schedule:2026-03-09T09:00:00+00:00", newer, f.now - 24h).value());
  f.reopen();
  f.await(resume_cut_evaluations(f.host, {}));
  const std::vector<AutomationRun> runs = f.runs_of(a.id);
  ASSERT_EQ(runs.size(), 2U);
  std::map<std::string, AutomationRun> by_id;
  for (const AutomationRun& r : runs) by_id[r.id] = r;
  ASSERT_TRUE(by_id.contains(older) && by_id.contains(newer));
  EXPECT_EQ(by_id[newer].status, RunStatus::Queued);
  EXPECT_EQ(by_id[older].status, RunStatus::Skipped);
  EXPECT_EQ(json::write(json::to_value(*by_id[older].skip_reason)), R"({"code":"engine_offline"})");
}

TEST(InterruptedStarts, AnEventFannedOutIntoItemRunsIsNoCutEvaluation) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  a = f.put(a, f.now);
  // The event's own run id is never stored when items fan out; the item
  // runs are made at the same moment.
  ASSERT_TRUE(f.host->runs().record_event(a.id, "schedule:2026-03-10T09:00:00+00:00", new_run_id(), f.now).value());
  const AutomationRun item = f.put_run(a.id, RunStatus::Queued, f.now);
  ASSERT_TRUE(f.host->runs().record_event(a.id, "item:1:v", item.id, f.now).value());
  EXPECT_TRUE(f.host->runs().cut_evaluations().value().empty());
}

}  // namespace
}  // namespace tessarin::engine::automations
