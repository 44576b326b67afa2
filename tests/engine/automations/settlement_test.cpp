// Runs ending: settlement's rules (final runs left alone, the timed-out
// text, a deleted automation, the changes counted in a real worktree,
// archiving and worktree clean-up, notices by setting), the run watch's
// time limit with its grace and runs that never started, the session pass
// (a run into a busy chat ending with its own turn), and the run controls
// racing a start pass.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/task.hpp"
#include "engine/automations/run_controls.hpp"
#include "engine/automations/run_git.hpp"
#include "engine/automations/run_start.hpp"
#include "engine/automations/run_watch.hpp"
#include "engine/automations/scheduler.hpp"
#include "engine/automations/settlement.hpp"
#include "run_fixture.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using fixtures::at;
using namespace std::chrono_literals;

// A live run in chat "chat-1", watched since it started.
AutomationRun live_run(fixtures::RunFixture& f, const api::Automation& a, RunPayload payload = {},
                       RunStatus status = RunStatus::Running) {
  // The chat and the start time are added after put_run, so they need the second write below to
  // reach the run database, which is where settlement and the watch load the run from.
  AutomationRun run = f.put_run(a.id, status, f.now, std::move(payload));
  run.chat_id = "chat-1";
  run.started_at = proto::UtcTime{f.now};
  f.host->runs().update_run(run).value();
  // The watch gets both clocks, the wall time and the monotonic one, because tests step them
  // apart. It begins as a run not yet seen working; a test that wants the time limit to count,
  // rather than the wait for a start, calls set_watch_started afterwards.
  f.host->watch_chat("chat-1", run.id, f.now, f.host->timers().now());
  return run;
}

TEST(SettlementTest, StatusesErrorsAndFinalRuns) {
  struct Case {
    RunStatus status;
    std::optional<std::string> error;
    std::optional<std::string> stored_error;
    // Consecutive failures of the automation after this one settlement. Time-outs and failures
    // count; a cancelled run and a settled one leave the count at zero.
    std::uint32_t failures;
  };
  // Only a time-out without a text of its own gets the standard one. A text that is passed in is
  // kept, and a failure without one stays without one.
  const std::vector<Case> cases = {
      {RunStatus::TimedOut, std::nullopt, "Stopped after the time limit", 1},
      {RunStatus::TimedOut, "late", "late", 1},
      {RunStatus::Failed, std::nullopt, std::nullopt, 1},
      {RunStatus::Cancelled, std::nullopt, std::nullopt, 0},
      {RunStatus::Settled, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, since the failure count is kept per store and would otherwise
    // run on from the case before.
    fixtures::RunFixture f;
    api::Automation a = f.put(fixtures::daily_automation(), f.now);
    const AutomationRun run = live_run(f, a);
    // Moves the clock off the start, so that a finish time copied from the start would show.
    f.now += 5min;
    f.await(settle_run(f.host, run.id, c.status, c.error));
    const AutomationRun settled = f.load(run.id);
    EXPECT_EQ(settled.status, c.status);
    EXPECT_EQ(settled.error, c.stored_error);
    EXPECT_EQ(settled.finished_at->at, f.now);
    EXPECT_EQ(f.host->store().state_of(a.id).consecutive_failures, c.failures);
    EXPECT_TRUE(f.host->watched_runs().empty());
    // A run that settles without having reported an outcome is marked Unknown rather than left
    // empty.
    if (c.status == RunStatus::Settled) EXPECT_EQ(settled.outcome, RunOutcome::Unknown);

    // A second settlement finds a final run and changes nothing.
    f.host->watch_chat("chat-1", run.id, f.now, f.host->timers().now());
    f.await(settle_run(f.host, run.id, RunStatus::Failed, "again"));
    // Compares the whole run, so the status, the error and the finish time are all shown to be
    // untouched by "again".
    EXPECT_EQ(f.load(run.id), settled);
    EXPECT_TRUE(f.host->watched_runs().empty());
  }
}

TEST(SettlementTest, ADeletedAutomationsRunGetsItsStatusOnly) {
  fixtures::RunFixture f;
  api::Automation a = fixtures::daily_automation();
  // The widest setting, so that the missing notice at the end can only come from the automation
  // being gone.
  a.delivery.notify = api::Notify::Always;
  a = f.put(a, f.now);
  // The base commit here and the chat's folder and branch below are what counting the changes
  // would start from. That the run still ends without a branch shows the step was left out, not
  // that it lacked its input.
  const AutomationRun run = live_run(f, a, RunPayload{.base_sha = std::string(40, 'a')});
  f.ops->chats["chat-1"] = ChatInfo{.cwd = f.dir.path().string(), .branch = "b"};
  // Clears the definitions directly in the store. Deleting through the host would take the runs
  // along, and none would be left to settle.
  f.host->store().save([&](DefsFile& defs) -> Result<void> {
    defs.automations.clear();
    return {};
  }).value();
  f.await(settle_run(f.host, run.id, RunStatus::Settled, std::nullopt));
  const AutomationRun settled = f.load(run.id);
  EXPECT_EQ(settled.status, RunStatus::Settled);
  EXPECT_FALSE(settled.branch);
  // Not even Unknown is filled in, unlike for a settled run whose automation still exists.
  EXPECT_FALSE(settled.outcome);
  EXPECT_TRUE(f.ops->notices.empty());
}

TEST(SettlementTest, ChangesAreCountedAndCleanNoActionWorktreesGo) {
  struct Case {
    const char* name;
    std::function<void(test::GitRepo&)> work;
    RunOutcome outcome;
    bool archived;
    // Whether the worktree is expected to be removed. In these cases it goes exactly when the run
    // is archived.
    bool removed;
    std::optional<DiffStat> stat;
  };
  // NoAction alone does not clear a run away: the worktree must also show no change. Untracked
  // files count as files but not as lines, so two of them give 2, 0, 0 and keep the worktree. The
  // edit grows a.txt from one line to three and gives 1, 2, 0. The commit leaves the work tree
  // itself unchanged but is still counted against the base as 1, 1, 0; judged by the work tree
  // alone, it would be thrown away with the worktree.
  const std::vector<Case> cases = {
      {"nothing to do, clean", [](test::GitRepo&) {}, RunOutcome::NoAction, true, true, DiffStat{0, 0, 0}},
      {"two untracked files",
       [](test::GitRepo& r) {
         test::write_file(r.root() / "x.txt", "x\n");
         test::write_file(r.root() / "y.txt", "y\n");
       },
       RunOutcome::NoAction, false, false, DiffStat{2, 0, 0}},
      {"an edit",
       [](test::GitRepo& r) { test::write_file(r.root() / "a.txt", "one\ntwo\nthree\n"); },
       RunOutcome::Done, false, false, DiffStat{1, 2, 0}},
      {"a commit past the base, nothing left in the diff of the work tree",
       [](test::GitRepo& r) { r.commit("b.txt", "b\n"); }, RunOutcome::NoAction, false, false, DiffStat{1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RunFixture f;
    test::GitRepo repo("worktree");
    // Taken before the case does its work, so that everything after this commit counts as the
    // run's own change.
    const std::string base = repo.commit("a.txt", "one\n");
    api::Automation a = f.put(fixtures::daily_automation(), f.now);
    AutomationRun run = live_run(f, a, RunPayload{.base_sha = base, .own_worktree = true});
    // Settlement is given only the run's id, so the outcome has to be in the database before it is
    // called, as if the agent had already reported it.
    run.outcome = c.outcome;
    f.host->runs().update_run(run).value();
    // Settlement learns the folder and the branch from the chat, which is where the branch and the
    // cwd checked below come from.
    f.ops->chats["chat-1"] = ChatInfo{.cwd = repo.root().string(), .branch = "auto/run"};
    c.work(repo);
    f.await(settle_run(f.host, run.id, RunStatus::Settled, std::nullopt));
    const AutomationRun settled = f.load(run.id);
    EXPECT_EQ(settled.branch, "auto/run");
    EXPECT_EQ(settled.diff_stat, c.stat);
    EXPECT_EQ(settled.archived, c.archived);
    // The flag on the run and the calls made for the chat must agree: one call when archived, none
    // otherwise.
    EXPECT_EQ(f.ops->archived.size(), c.archived ? 1U : 0U);
    EXPECT_EQ(f.ops->removed_worktrees.size(), c.removed ? 1U : 0U);
    // The folder is noted in the run's payload in every case, also when the worktree has been
    // removed.
    EXPECT_EQ(f.payload(run.id).cwd, repo.root().string());
  }
  // Git leaves out a part that is zero and uses the singular for one, so "1 file changed, 1
  // deletion(-)" has to give 1, 0, 1, with the deletion not taken for an insertion. With no
  // changes git prints nothing, which reads as zeros.
  EXPECT_EQ(parse_shortstat(" 3 files changed, 10 insertions(+), 2 deletions(-)\n"), (DiffStat{3, 10, 2}));
  EXPECT_EQ(parse_shortstat(" 1 file changed, 1 deletion(-)"), (DiffStat{1, 0, 1}));
  EXPECT_EQ(parse_shortstat(""), (DiffStat{0, 0, 0}));
}

TEST(SettlementTest, NoticesFollowTheSetting) {
  struct Case {
    api::Notify notify;
    RunOutcome outcome;
    std::optional<std::string> summary;
    // The notices expected, in order; an empty list means the setting keeps the run quiet.
    std::vector<std::string> bodies;
  };
  const std::string long_summary(300, 's');
  // Findings leaves out a run with nothing to do but lets one without a report through. Success
  // takes NoAction as a success and Blocked as none. The body is the summary when there is one,
  // otherwise a set text such as "No report", and a failed outcome puts "Run failed: " in front. A
  // summary of 300 characters is cut to its first 240 with a mark added behind.
  const std::vector<Case> cases = {
      {api::Notify::Findings, RunOutcome::Unknown, std::nullopt, {"No report"}},
      {api::Notify::Findings, RunOutcome::Done, "Fixed it", {"Fixed it"}},
      {api::Notify::Findings, RunOutcome::NoAction, std::nullopt, {}},
      {api::Notify::Success, RunOutcome::Blocked, std::nullopt, {}},
      {api::Notify::Success, RunOutcome::NoAction, std::nullopt, {"Nothing to do"}},
      {api::Notify::Always, RunOutcome::Blocked, long_summary, {std::string(240, 's') + "\xE2\x80\xA6"}},
      {api::Notify::Never, RunOutcome::Done, std::nullopt, {}},
      {api::Notify::Failure, RunOutcome::Failed, "broke", {"Run failed: broke"}},
  };
  for (const Case& c : cases) {
    fixtures::RunFixture f;
    api::Automation a = fixtures::daily_automation();
    a.delivery.notify = c.notify;
    a = f.put(a, f.now);
    AutomationRun run = live_run(f, a);
    run.outcome = c.outcome;
    run.summary = c.summary;
    f.host->runs().update_run(run).value();
    // The status is Settled in every case, the failed one included, so the notices follow from the
    // reported outcome and not from how the run ended.
    f.await(settle_run(f.host, run.id, RunStatus::Settled, std::nullopt));
    std::vector<std::string> bodies;
    for (const auto& [title, body] : f.ops->notices) bodies.push_back(body);
    // Comparing whole lists catches a notice sent twice as well as a wrong text.
    EXPECT_EQ(bodies, c.bodies) << static_cast<int>(c.notify) << " " << static_cast<int>(c.outcome);
  }
}

TEST(RunWatchTest, TheTimeLimitItsGraceAndRunsThatNeverStart) {
  fixtures::TimedRunFixture t;
  fixtures::RunFixture& f = t.f;
  f.now = at("2026-03-10T10:00:00Z");
  api::Automation a = f.put(fixtures::daily_automation(), f.now);
  const AutomationRun run = live_run(f, a);
  // Seen working, so the hour's limit applies and not the shorter wait for a start.
  f.host->set_watch_started("chat-1");
  struct Step {
    const char* time;
    RunStatus status;
    std::size_t interrupts;
  };
  // The run starts at 10:00 with a limit of 60 minutes. A second before 11:00 nothing happens; at
  // 11:00 the chat is interrupted, but the run goes on, to give the agent 180 seconds to stop. At
  // 11:03:00 the grace is just used up, not exceeded, and a second later the run is settled as
  // timed out. The count stays at 1 throughout: later passes must not interrupt again.
  const std::vector<Step> steps = {
      {"2026-03-10T10:59:59Z", RunStatus::Running, 0}, {"2026-03-10T11:00:00Z", RunStatus::Running, 1},
      {"2026-03-10T11:02:00Z", RunStatus::Running, 1}, {"2026-03-10T11:03:00Z", RunStatus::Running, 1},
      {"2026-03-10T11:03:01Z", RunStatus::TimedOut, 1},
  };
  for (const Step& s : steps) {
    t.pass_to(at(s.time));
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(run.id).status, s.status) << s.time;
    EXPECT_EQ(f.ops->interrupted.size(), s.interrupts) << s.time;
  }
  // The mark tells the session pass why the turn was stopped: with it an interrupted turn ends the
  // run as timed out, without it as cancelled.
  EXPECT_TRUE(f.payload(run.id).timing_out);
  EXPECT_EQ(f.load(run.id).error, "Stopped after the time limit");

  // Waiting for input is never timed out.
  fixtures::TimedRunFixture u;
  fixtures::RunFixture& g = u.f;
  api::Automation b = g.put(fixtures::daily_automation(), g.now);
  const AutomationRun waiting = live_run(g, b, {}, RunStatus::AwaitingInput);
  g.host->set_watch_started("chat-1");
  // Far past the limit and its grace together, so either one counting here would show.
  u.pass(5h);
  g.await(watch_runs(g.host));
  EXPECT_EQ(g.load(waiting.id).status, RunStatus::AwaitingInput);
  EXPECT_TRUE(g.ops->interrupted.empty());
}

// The wall clock set back or forward under a running run: its limit and
// the 600 s of a run never seen working still run their own length.
TEST(RunWatchTest, AWallClockSetBackOrForwardMovesNoLimit) {
  struct Case {
    const char* name;
    std::chrono::hours step;
  };
  // Either step would do harm if the wall clock were used: an hour back would stretch the limits,
  // and a day forward would end both runs at once.
  for (const Case& c : {Case{"back an hour", -1h}, Case{"forward a day", 24h}}) {
    SCOPED_TRACE(c.name);
    fixtures::TimedRunFixture t;
    fixtures::RunFixture& f = t.f;
    api::Automation a = f.put(fixtures::daily_automation(), f.now);  // a 60-minute limit
    const AutomationRun run = live_run(f, a);
    f.host->set_watch_started("chat-1");
    // A second run in a chat of its own, not marked as started, so one pass has to deal with both
    // kinds of wait.
    const AutomationRun idle = f.put_run(a.id, RunStatus::Running, f.now);
    f.host->watch_chat("chat-2", idle.id, f.now, f.host->timers().now());
    t.pass(15s);
    // Only the wall clock jumps; the timers stay where they are. It happens 15 seconds in, with
    // both runs already being watched.
    f.now += c.step;
    // 15 and 585 make 600 seconds, the last moment still allowed for a start. One second more
    // fails the idle run.
    t.pass(585s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(run.id).status, RunStatus::Running);
    EXPECT_EQ(f.load(idle.id).status, RunStatus::Running);
    t.pass(1s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(idle.id).error, "The run never started");
    // Brings the total to 3599 seconds, one short of the hour. The list being empty also shows
    // that the idle run's failure interrupted nothing.
    t.pass(3599s - 601s);
    f.await(watch_runs(f.host));
    EXPECT_TRUE(f.ops->interrupted.empty());
    t.pass(1s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.ops->interrupted.size(), 1U);
    // One second more than the grace of 180, counted from the pass that interrupted the chat.
    t.pass(181s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(run.id).status, RunStatus::TimedOut);
  }
}

// Each pass notes when the watch must act next, on the monotonic clock,
// so that the scheduler wakes then rather than at its next round: the
// wait for a start, the limit, the grace, and nothing once all is settled.
TEST(RunWatchTest, APassNotesWhenTheWatchFallsDueNext) {
  fixtures::TimedRunFixture t;
  fixtures::RunFixture& f = t.f;
  api::Automation a = f.put(fixtures::daily_automation(), f.now);  // a 60-minute limit
  // All the due times below are offsets from this monotonic reading, at which both watches begin.
  const rt::Instant began = f.host->timers().now();
  const AutomationRun run = live_run(f, a);
  f.host->set_watch_started("chat-1");
  const AutomationRun idle = f.put_run(a.id, RunStatus::Running, f.now);
  f.host->watch_chat("chat-2", idle.id, f.now, began);
  const auto due = [&] { return f.host->run_watch_due(); };
  // Waits that must be exceeded, the 600 seconds and the grace, fall due one millisecond after
  // their length: a wake exactly on it would find nothing to do. The limit itself acts on the
  // hour, so it is compared without the extra millisecond.
  const auto after = [&](std::chrono::seconds d) { return began + d + std::chrono::milliseconds{1}; };
  t.pass(15s);
  f.now -= 1h;  // the wall clock's steps move none of it
  f.await(watch_runs(f.host));
  // The nearest of the two waits counts: the idle run's 600 seconds come before the other run's
  // hour.
  EXPECT_EQ(due(), after(600s));
  t.pass(586s);
  f.await(watch_runs(f.host));
  EXPECT_EQ(f.load(idle.id).error, "The run never started");
  // With the idle run settled, only the limit of the remaining run is left to wait for.
  EXPECT_EQ(due(), began + 60min);
  // Relative to the wall clock, which already lags by an hour, so this still moves time on by the
  // difference: 601 seconds so far plus the rest make exactly 60 minutes.
  t.pass_to(f.now + (60min - 601s));
  f.await(watch_runs(f.host));
  EXPECT_EQ(f.ops->interrupted.size(), 1U);
  EXPECT_EQ(due(), after(60min + 180s));
  t.pass(180s);
  f.await(watch_runs(f.host));
  // Exactly at the end of the grace the pass does nothing and keeps the same due time, so the
  // scheduler wakes again a millisecond later instead of losing the run.
  EXPECT_EQ(due(), after(60min + 180s));
  t.pass(1s);
  f.await(watch_runs(f.host));
  EXPECT_EQ(f.load(run.id).status, RunStatus::TimedOut);
  EXPECT_EQ(due(), std::nullopt);
}

// A run found running at the opening counts from its start, or from the
// opening when the wall clock puts its start ahead of now.
TEST(RunWatchTest, ARestoredRunCountsFromTheEarlierOfItsStartAndTheOpening) {
  struct Case {
    const char* name;
    // Negative when the stored start lies after the opening.
    std::chrono::minutes started_before_opening;  // by the wall clock
    std::chrono::minutes interrupted_after;       // of the opening, on the monotonic clock
  };
  // What is left is the 60-minute limit less the time already run: 20 minutes gone leave 40. A
  // start ahead of the clock counts as no time gone, so -30 gives 60 and not 90. Two hours gone
  // leave nothing, and the first pass interrupts.
  const std::vector<Case> cases = {
      {"started 20 minutes before", 20min, 40min},
      {"started at the opening", 0min, 60min},
      {"a start the clock puts ahead", -30min, 60min},
      {"started two hours before", 120min, 0min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TimedRunFixture t;
    fixtures::RunFixture& f = t.f;
    api::Automation a = f.put(fixtures::daily_automation(), f.now);
    // Written without live_run, since no watch is wanted yet: the one under test is the one that
    // reopening builds from the database.
    AutomationRun run = f.put_run(a.id, RunStatus::Running, f.now - c.started_before_opening);
    run.chat_id = "chat-1";
    run.started_at = proto::UtcTime{f.now - c.started_before_opening};
    f.host->runs().update_run(run).value();
    f.reopen();
    // A restored run does not count as seen working. Without this call the 600-second wait for a
    // start would end the longer cases before their limit came.
    f.host->set_watch_started("chat-1");
    // Skipped for a limit that is already over: there is no moment before it to check, and time
    // must not be moved by minus one second.
    if (c.interrupted_after > 0min) {
      t.pass(c.interrupted_after - 1s);
      f.await(watch_runs(f.host));
      EXPECT_TRUE(f.ops->interrupted.empty());
      t.pass(1s);
    }
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.ops->interrupted.size(), 1U);
  }
}

TEST(RunWatchTest, NeverStartedRestartedAndDeleted) {
  {
    fixtures::TimedRunFixture t;
    fixtures::RunFixture& f = t.f;
    api::Automation a = f.put(fixtures::daily_automation(), f.now);
    const AutomationRun run = live_run(f, a);
    // No set_watch_started in this block, so the wait for a start is what runs, and it still holds
    // at exactly 600 seconds.
    t.pass(600s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(run.id).status, RunStatus::Running);
    t.pass(1s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(run.id).status, RunStatus::Failed);
    EXPECT_EQ(f.load(run.id).error, "The run never started");
  }
  {
    fixtures::TimedRunFixture t;
    fixtures::RunFixture& f = t.f;
    api::Automation a = f.put(fixtures::daily_automation(), f.now);
    const AutomationRun run = live_run(f, a);
    f.reopen();  // the engine restarts: the watch is rebuilt from the run database
    // The same wait as above, but for a watch restored at an opening, so the error blames the
    // restart rather than a run that never began.
    t.pass(601s);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(run.id).error, "Tessarin restarted during the run");
  }
  {
    fixtures::RunFixture f;
    api::Automation a = f.put(fixtures::daily_automation(), f.now);
    const AutomationRun run = live_run(f, a);
    f.host->set_watch_started("chat-1");
    f.host->delete_automation(a.id).value();
    // Its runs went with it; a run of a deleted automation still in the
    // database ends cancelled.
    const AutomationRun kept = live_run(f, a);
    f.await(watch_runs(f.host));
    EXPECT_EQ(f.load(kept.id).status, RunStatus::Cancelled);
    EXPECT_EQ(f.load(kept.id).error, "The automation was deleted");
    (void)run;
  }
}

TEST(SessionPassTest, ChatStatesMoveAndSettleRuns) {
  struct Case {
    const char* name;
    // Whether the watch has already seen the chat at work. Until then a finished turn in the row
    // is not taken for the run's own.
    bool started_before;
    bool timing_out;
    // The last completed turn the chat had before the run; finding it again in a row says nothing
    // about the run.
    std::optional<std::string> baseline;
    SessionRow row;
    RunStatus status;
    std::size_t notices;
  };
  const Timestamp start = at("2026-03-10T09:00:00Z");
  // Places the end of the turn relative to the run's start; a negative offset is a stamp from
  // before it.
  const auto outcome = [&](TurnEnd end, std::chrono::seconds after) {
    return std::optional(TurnOutcome{.status = end, .finished_at = start + after});
  };
  // With the chat seen working, the way its turn ended decides, whatever the stamp: completed
  // settles, interrupted cancels, or times out when the limit caused it, and errored fails. With
  // the chat not seen working, the run goes on, also when the completed turn t2 differs from the
  // baseline t1. A broken chat fails the run with no turn outcome at all.
  const std::vector<Case> cases = {
      {"working", false, false, {}, {.status = SessionState::Working}, RunStatus::Running, 0},
      {"waiting for input", false, false, {}, {.status = SessionState::AwaitingInput}, RunStatus::AwaitingInput, 1},
      {"completed", true, false, {}, {.last_turn_outcome = outcome(TurnEnd::Completed, 30s)}, RunStatus::Settled, 0},
      {"interrupted", true, false, {}, {.last_turn_outcome = outcome(TurnEnd::Interrupted, 30s)}, RunStatus::Cancelled, 0},
      {"interrupted at the limit", true, true, {}, {.last_turn_outcome = outcome(TurnEnd::Interrupted, 30s)},
       RunStatus::TimedOut, 0},
      {"errored turn", true, false, {}, {.last_turn_outcome = outcome(TurnEnd::Errored, 30s)}, RunStatus::Failed, 0},
      {"an outcome the watch never saw follow the chat's work", false, false, {},
       {.last_turn_outcome = outcome(TurnEnd::Completed, -2s)}, RunStatus::Running, 0},
      // Its stamp says nothing of which turn it was: the wall clock went
      // back an hour during the run.
      {"stopped after the clock went back", true, false, {}, {.last_turn_outcome = outcome(TurnEnd::Interrupted, -1h)},
       RunStatus::Cancelled, 0},
      {"stopped at the limit after the clock went back", true, true, {},
       {.last_turn_outcome = outcome(TurnEnd::Interrupted, -1h)}, RunStatus::TimedOut, 0},
      {"completed after the clock went back", true, false, {}, {.last_turn_outcome = outcome(TurnEnd::Completed, -1h)},
       RunStatus::Settled, 0},
      {"the baseline turn again", true, false, "t1", {.last_completed_turn = "t1"}, RunStatus::Running, 0},
      {"a new completed turn", true, false, "t1", {.last_completed_turn = "t2"}, RunStatus::Settled, 0},
      {"a new turn never seen working", false, false, "t1", {.last_completed_turn = "t2"}, RunStatus::Running, 0},
      {"a broken chat", true, false, {}, {.status = SessionState::Errored}, RunStatus::Failed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RunFixture f;
    f.now = start;
    api::Automation a = fixtures::daily_automation();
    // Silences the notices about how a run ends. The one for a run waiting on input is sent even
    // so, which the notice counts rely on.
    a.delivery.notify = api::Notify::Never;
    a = f.put(a, f.now);
    const AutomationRun run = live_run(f, a, RunPayload{.baseline_turn = c.baseline, .timing_out = c.timing_out});
    if (c.started_before) f.host->set_watch_started("chat-1");
    SessionRow row = c.row;
    row.chat_id = "chat-1";
    f.now += 1min;
    // The second row belongs to a chat that no run is watched in, and it must change nothing.
    f.await(session_pass(f.host, {row, SessionRow{.chat_id = "other"}}));
    EXPECT_EQ(f.load(run.id).status, c.status);
    if (c.status == RunStatus::Failed) {
      EXPECT_EQ(f.load(run.id).error, "The agent's run failed");
    }
    EXPECT_EQ(f.ops->notices.size(), c.notices);
    // A second pass over the same rows sends no second notice.
    if (c.status == RunStatus::AwaitingInput) {
      // The stored run is already waiting for input by now, so the pass finds no change to tell
      // about.
      f.await(session_pass(f.host, {row}));
      EXPECT_EQ(f.ops->notices.size(), 1U);
      EXPECT_EQ(f.ops->notices[0].second, "Waiting on your input");
    }
  }
}

// A run whose prompt went into a chat in the middle of a turn: the turn
// that ends first is the earlier one, and the run waits for the turn that
// took its prompt up (the replies after the prompt tell which).
TEST(SessionPassTest, ARunSentIntoABusyChatEndsWithItsOwnTurn) {
  struct Case {
    const char* name;
    SessionRow row;
    // The agent messages after the run's prompt; none: the transcript
    // cannot be read.
    std::optional<std::vector<ReplyMark>> replies;
    RunStatus status;
  };
  const Timestamp start = at("2026-03-10T09:00:00Z");
  const auto outcome = [&](TurnEnd end, std::chrono::seconds after) {
    return std::optional(TurnOutcome{.status = end, .finished_at = start + after});
  };
  // Names an agent message and when it began. The optional third value, set in two rows, marks a
  // message still being written.
  const auto reply = [&](const char* id, std::chrono::seconds after) { return ReplyMark{id, start + after}; };
  using Replies = std::vector<ReplyMark>;
  // An empty list means the prompt has not been taken up, so however the chat's turn ends, the run
  // goes on. With a reply, a completed turn is matched by its id: t2 settles the run, t1 does not.
  // A steered prompt has no matching id, but its reply began at 12 seconds and the turn ended at
  // 30, so that turn was its own. A reply still being written cannot belong to a turn that has
  // ended, even when the stamps would allow it.
  const std::vector<Case> cases = {
      {"the earlier turn completes, the prompt not taken up",
       {.last_completed_turn = "t1", .last_turn_outcome = outcome(TurnEnd::Completed, 30s)}, Replies{},
       RunStatus::Running},
      {"the turn that answered it completes",
       {.last_completed_turn = "t2", .last_turn_outcome = outcome(TurnEnd::Completed, 30s)}, Replies{reply("t2", 10s)},
       RunStatus::Settled},
      {"a row from before the answering turn began",
       {.last_completed_turn = "t1", .last_turn_outcome = outcome(TurnEnd::Completed, 30s)}, Replies{reply("t2", 31s)},
       RunStatus::Running},
      {"the prompt steered into the turn that ends", {.last_turn_outcome = outcome(TurnEnd::Completed, 30s)},
       Replies{reply("t1b", 12s)}, RunStatus::Settled},
      {"the earlier turn is stopped", {.last_turn_outcome = outcome(TurnEnd::Interrupted, 30s)}, Replies{},
       RunStatus::Running},
      {"its own turn is stopped", {.last_turn_outcome = outcome(TurnEnd::Interrupted, 30s)}, Replies{reply("t2", 5s)},
       RunStatus::Cancelled},
      // The wall clock went back an hour between the reply's start and the
      // turn's end: the stamps are out of order, the turn is the same.
      {"its own turn is stopped after the clock went back", {.last_turn_outcome = outcome(TurnEnd::Interrupted, -1h)},
       Replies{reply("t2", 5s)}, RunStatus::Cancelled},
      {"its own turn completes after the clock went back",
       {.last_completed_turn = "t2", .last_turn_outcome = outcome(TurnEnd::Completed, -1h)}, Replies{reply("t2", 5s)},
       RunStatus::Settled},
      {"the earlier turn ends while the one that took the prompt up writes",
       {.last_completed_turn = "t1", .last_turn_outcome = outcome(TurnEnd::Completed, 30s)},
       Replies{ReplyMark{"t2", start + 29s, true}}, RunStatus::Running},
      {"the earlier turn is stopped while the one that took the prompt up writes",
       {.last_turn_outcome = outcome(TurnEnd::Interrupted, 30s)}, Replies{ReplyMark{"t2", start + 1h, true}},
       RunStatus::Running},
      {"the earlier turn fails", {.last_turn_outcome = outcome(TurnEnd::Errored, 30s)}, Replies{}, RunStatus::Running},
      {"a new completed turn that is the earlier one", {.last_completed_turn = "t1"}, Replies{reply("t2", 40s)},
       RunStatus::Running},
      {"a new completed turn that answered it", {.last_completed_turn = "t2"}, Replies{reply("t2", 40s)},
       RunStatus::Settled},
      {"a broken chat before its turn", {.status = SessionState::Errored}, Replies{}, RunStatus::Running},
      {"a broken chat in its turn", {.status = SessionState::Errored}, Replies{reply("t2", 5s)}, RunStatus::Failed},
      {"an unreadable transcript leaves the row to decide", {.last_completed_turn = "t1"}, std::nullopt,
       RunStatus::Settled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RunFixture f;
    f.now = start;
    api::Automation a = fixtures::daily_automation();
    a.delivery.notify = api::Notify::Never;
    a = f.put(a, f.now);
    // No row carries t0, so any completed turn looks new against it. Only the replies keep the
    // earlier turn t1 from settling the run, as the unreadable transcript shows, where it does.
    const AutomationRun run = live_run(f, a, RunPayload{.baseline_turn = "t0"});
    // The chat was busy from the outset, so having been seen working does not tell the run's turn
    // from the earlier one.
    f.host->set_watch_started("chat-1");
    // Left unset for an unreadable transcript, which differs from an empty list: that one was read
    // and holds no answer.
    if (c.replies) f.ops->replies["chat-1"] = *c.replies;
    SessionRow row = c.row;
    row.chat_id = "chat-1";
    f.now += 1min;
    f.await(session_pass(f.host, {row}));
    EXPECT_EQ(f.load(run.id).status, c.status);
  }
}

TEST(RunControlsRaceTest, CancellingAQueuedRunThatAStartPassIsTaking) {
  fixtures::RunFixture f;
  api::Automation a = f.put(fixtures::daily_automation(), f.now);
  const AutomationRun queued = f.put_run(a.id, RunStatus::Queued, f.now);
  // Holds the start pass inside the making of the chat until the gate is notified, which keeps the
  // run lock taken for as long as the test needs.
  f.ops->create_gate = std::make_shared<rt::Notify>();
  // The pass holds the run lock while the chat is being made.
  auto pass = rt::spawn(f.runtime.executor(), start_queued_runs(f.host));
  // The watch entry appears while the chat is still held at the gate, and so shows that the pass
  // has taken the run. The 10 seconds bound the wait, so a pass that gets stuck fails the test
  // rather than hanging it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (f.host->watched_runs().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(f.host->watched_runs().empty());
  // The cancel read the run queued; it waits for the lock, then must not
  // turn the started run back into a queued copy.
  auto cancel = rt::spawn(f.runtime.executor(), cancel_run(f.host, queued.id));
  // Gives the cancel time to read the run as queued and reach the lock. Opening the gate first
  // would let the pass finish and leave no race to test.
  std::this_thread::sleep_for(20ms);
  f.ops->create_gate->notify_one();
  (void)rt::block_on(f.runtime, pass.join());
  auto cancelled = rt::block_on(f.runtime, cancel.join());
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  const AutomationRun stored = f.load(queued.id);
  EXPECT_EQ(stored.status, RunStatus::Cancelled);
  EXPECT_TRUE(stored.chat_id);  // the started run, not the copy read before
  EXPECT_TRUE(stored.started_at);
  // The chat made by the pass has to be stopped, and just once: a run cancelled only on paper
  // would leave its agent working.
  EXPECT_EQ(f.ops->interrupted, std::vector<std::string>{*stored.chat_id});
  EXPECT_TRUE(f.host->watched_runs().empty());
}

TEST(RunControlsRaceTest, MarkingARunNeverUndoesItsSettlement) {
  fixtures::RunFixture f;
  api::Automation a = f.put(fixtures::daily_automation(), f.now);
  const AutomationRun run = live_run(f, a);
  std::vector<rt::JoinHandle<Result<AutomationRun>>> marks;
  // Started before the marks and joined after they are all under way, so that the settlement and
  // the 20 marks can overlap on the executor.
  auto settle = rt::spawn(f.runtime.executor(), settle_run(f.host, run.id, RunStatus::Settled, std::nullopt));
  for (int i = 0; i < 20; ++i)
    marks.push_back(rt::spawn(f.runtime.executor(), mark_run(f.host, run.id, true, std::nullopt)));
  (void)rt::block_on(f.runtime, settle.join());
  // Every mark is joined while the fixture still exists, and each has to succeed: losing the race
  // is no reason to return an error.
  for (auto& m : marks) ASSERT_TRUE(rt::block_on(f.runtime, m.join()));
  const AutomationRun stored = f.load(run.id);
  // A mark that loaded the run while it was still running and wrote that copy back whole would
  // return it to Running and drop the outcome.
  EXPECT_EQ(stored.status, RunStatus::Settled);
  // The other direction: the settlement must not write over the mark either.
  EXPECT_TRUE(stored.read);
  EXPECT_EQ(stored.outcome, RunOutcome::Unknown);
}

}  // namespace
}  // namespace tessarin::engine::automations
