/*
 * Checks the rules that turn raw states into what a user is shown: session and chat activity,
 * summaries of checks, run labels, refusal messages and JSON words. A chat's activity combines its
 * own message and seen times with an optional session, whose status may in turn be raised by a
 * terminal report. Times are fixed offsets from `t0`, so no result depends on when the tests run.
 * The tables are mostly about precedence, that is, which state wins when two apply.
 */
#include "proto/status_words.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json/codec.hpp"

namespace {

using namespace tessarin::proto;
using namespace tessarin::proto::activity;
using std::chrono::milliseconds;
using tessarin::Timestamp;

const Timestamp t0 = Timestamp(std::chrono::seconds(1'766'000'000));

TEST(SessionStatusRules, StalenessBoundary) {
  // The time is that of the last sign of the session, from which its age is measured; the two
  // empty values are the terminal report and the outcome of the last turn.
  SessionState working{SessionStatus::Working, t0, std::nullopt, std::nullopt};
  ChatState chat{"c1", std::nullopt, std::nullopt, std::nullopt};
  // A working session stays fresh up to and including 45 seconds; one millisecond more makes it
  // stale, and it then shows as idle.
  EXPECT_FALSE(is_stale_active(working, t0 + milliseconds(45'000)));
  EXPECT_EQ(status_at(working, t0 + milliseconds(45'000)), SessionStatus::Working);
  EXPECT_EQ(activity_state(chat, &working, t0 + milliseconds(45'000)), ChatActivity::Working);
  EXPECT_TRUE(is_stale_active(working, t0 + milliseconds(45'001)));
  EXPECT_EQ(status_at(working, t0 + milliseconds(45'001)), SessionStatus::Idle);
  EXPECT_EQ(activity_state(chat, &working, t0 + milliseconds(45'001)), ChatActivity::Idle);

  SessionState errored{SessionStatus::Errored, t0, std::nullopt, std::nullopt};
  // An error does not age: at 100 seconds, well past the limit for a working session, it is still
  // not stale.
  EXPECT_FALSE(is_stale_active(errored, t0 + milliseconds(100'000)));
}

TEST(SessionStatusRules, EffectiveStatusWithTerminalReport) {
  struct Case {
    SessionStatus session;
    TerminalProgramState program;
    SessionStatus expected;
  };
  // The more pressing of the two states wins, in the order awaiting input, working, errored, idle.
  // So an error report does not hide a working session, but does turn an idle one into an errored
  // one. A done report changes nothing: idle stays idle and errored stays errored.
  const Case cases[] = {
      {SessionStatus::Idle, TerminalProgramState::Blocked, SessionStatus::AwaitingInput},
      {SessionStatus::AwaitingInput, TerminalProgramState::Working, SessionStatus::AwaitingInput},
      {SessionStatus::Idle, TerminalProgramState::Working, SessionStatus::Working},
      {SessionStatus::Working, TerminalProgramState::Error, SessionStatus::Working},
      {SessionStatus::Idle, TerminalProgramState::Error, SessionStatus::Errored},
      {SessionStatus::Errored, TerminalProgramState::Done, SessionStatus::Errored},
      {SessionStatus::Idle, TerminalProgramState::Done, SessionStatus::Idle},
  };
  for (const auto& c : cases) {
    SessionState s{c.session, t0, TerminalReport{c.program, t0}, std::nullopt};
    EXPECT_EQ(effective_status(s), c.expected) << static_cast<int>(c.session) << "/" << static_cast<int>(c.program);
  }
  EXPECT_EQ(effective_status({SessionStatus::Errored, t0, std::nullopt, std::nullopt}), SessionStatus::Errored);
}

TEST(ChatActivityRules, Table) {
  // One second to either side of `t0` puts a message or report clearly before or after the time
  // the chat was seen.
  const Timestamp before = t0 - milliseconds(1000);
  const Timestamp after = t0 + milliseconds(1000);
  struct Case {
    const char* name;
    ChatState chat;
    std::optional<SessionState> session;
    ChatActivity expected;
  };
  // A chat's last two values are the time of its latest message and the time it was last seen.
  // Errors and finished work show only until seen, after which the chat is idle. A done report is
  // judged by its own time, so one at `after` still counts as unseen when the messages were seen
  // at `t0`. An interrupted turn leaves the chat idle even with unseen messages. Working and
  // blocked states show whatever has been seen.
  const Case cases[] = {
      {"no session, unseen", {"c", {}, after, t0}, std::nullopt, ChatActivity::Completed},
      {"no session, seen", {"c", {}, before, t0}, std::nullopt, ChatActivity::Idle},
      {"blocked report", {"c", {}, {}, {}}, SessionState{SessionStatus::Idle, t0, TerminalReport{TerminalProgramState::Blocked, t0}, {}},
       ChatActivity::AwaitingInput},
      {"errored, seen", {"c", {}, before, t0}, SessionState{SessionStatus::Errored, t0, {}, {}}, ChatActivity::Idle},
      {"errored, unseen", {"c", {}, after, t0}, SessionState{SessionStatus::Errored, t0, {}, {}}, ChatActivity::Errored},
      {"unseen done report", {"c", {}, before, t0},
       SessionState{SessionStatus::Idle, t0, TerminalReport{TerminalProgramState::Done, after}, {}}, ChatActivity::Completed},
      {"seen done report", {"c", {}, before, after},
       SessionState{SessionStatus::Idle, t0, TerminalReport{TerminalProgramState::Done, t0}, {}}, ChatActivity::Idle},
      {"unseen error report", {"c", {}, {}, {}},
       SessionState{SessionStatus::Idle, t0, TerminalReport{TerminalProgramState::Error, t0}, {}}, ChatActivity::Errored},
      {"unseen after interrupted", {"c", {}, after, t0},
       SessionState{SessionStatus::Idle, t0, {}, TurnOutcomeStatus::Interrupted}, ChatActivity::Idle},
      {"unseen after completed", {"c", {}, after, t0},
       SessionState{SessionStatus::Idle, t0, {}, TurnOutcomeStatus::Completed}, ChatActivity::Completed},
      {"working", {"c", {}, {}, {}}, SessionState{SessionStatus::Working, t0, {}, {}}, ChatActivity::Working},
  };
  // The qualifier is needed: with both using directives in force, a bare `activity` could mean the
  // namespace or the function. A null pointer stands for a chat without a session.
  for (const auto& c : cases)
    EXPECT_EQ(activity::activity(c.chat, c.session ? &*c.session : nullptr), c.expected) << c.name;
}

TEST(ChatRows, UnseenAndTopLevel) {
  // No message means nothing unseen, and a message never seen counts as unseen. Equal times count
  // as seen, so the message must be strictly later.
  EXPECT_FALSE(has_unseen_messages({"c", {}, std::nullopt, t0}));
  EXPECT_TRUE(has_unseen_messages({"c", {}, t0, std::nullopt}));
  EXPECT_FALSE(has_unseen_messages({"c", {}, t0, t0}));
  EXPECT_TRUE(is_top_level({"c1", {}, {}, {}}));
  EXPECT_FALSE(is_top_level({"c1", std::string_view("p"), {}, {}}));
  // This chat has no parent, just like `c1`, and is refused for its id alone.
  EXPECT_FALSE(is_top_level({"voice-orchestrator-1", {}, {}, {}}));
}

TEST(Exemptions, PermanentAndTimed) {
  // The first list never expires. The second pairs a name with the time it ends, and that time is
  // already outside: `later` holds at 1999 but not at 2000. An entry past its end may stay in the
  // list and simply stops matching.
  ExemptionList list{{"keep"}, {{"later", 2000}, {"gone", 1000}}};
  EXPECT_TRUE(list.contains_at("keep", 5000));
  EXPECT_TRUE(list.contains_at("later", 1999));
  EXPECT_FALSE(list.contains_at("later", 2000));
  EXPECT_FALSE(list.contains_at("gone", 1000));
  EXPECT_FALSE(list.contains_at("other", 0));
}

TEST(Checks, Summaries) {
  using ci::CheckResult;
  // Builds a check from its conclusion, state and status, in that order; what is left out stays
  // empty.
  auto c = [](std::optional<std::string> conclusion, std::optional<std::string> state = {},
              std::optional<std::string> status = {}) { return CheckResult{conclusion, state, status}; };
  struct Case {
    std::vector<CheckResult> checks;
    ChecksState expected;
  };
  // Failed beats pending, and pending beats passed. Skipped checks do not spoil a pass, but when
  // nothing else ran the result is skipped, and a neutral conclusion counts the same way. A
  // cancelled check is a failure. Letter case is ignored, a failure may come from the state when
  // there is no conclusion, and a check that says nothing at all is pending.
  const Case cases[] = {
      {{}, ChecksState::NoChecks},
      {{c("SUCCESS"), c("SKIPPED")}, ChecksState::Passed},
      {{c("NEUTRAL")}, ChecksState::Skipped},
      {{c("SUCCESS"), c({}, {}, "IN_PROGRESS")}, ChecksState::Pending},
      {{c("SUCCESS"), c("CANCELLED")}, ChecksState::Failed},
      {{c("success")}, ChecksState::Passed},
      {{c(""), c({}, "failure")}, ChecksState::Failed},
      {{c({}, {}, {})}, ChecksState::Pending},
      {{c("STARTUP_FAILURE"), c({}, {}, "QUEUED")}, ChecksState::Failed},
  };
  for (const auto& cs : cases) {
    auto summary = ci::summarize_checks(cs.checks);
    // The count covers the whole list, skipped checks included: one success and one skipped check
    // give 2.
    EXPECT_EQ(summary, (ci::ChecksSummary{cs.checks.size(), cs.expected}));
  }
}

TEST(RunLabels, Table) {
  struct Case {
    RunStatus status;
    std::string label;
  };
  // The number matters once a run has settled: 0, 1 and 4 have labels of their own, and 7 gets the
  // general `Finished`. A skipped run without a reason keeps the bare prefix with its trailing
  // space. The text stored in a reason is appended for both preflight kinds.
  const Case cases[] = {
      {{RunState::Queued, {}, 0}, "Queued"},
      {{RunState::Skipped, std::nullopt, 0}, "Skipped: "},
      {{RunState::Skipped, SkipReason{SkipReasonKind::MissedNotRunning, ""}, 0}, "Skipped: missed (Tessarin wasn't running)"},
      {{RunState::Skipped, SkipReason{SkipReasonKind::Preflight, "dirty tree"}, 0}, "Skipped: preflight: dirty tree"},
      {{RunState::Skipped, SkipReason{SkipReasonKind::PreflightFailed, "no git"}, 0}, "Skipped: preflight failed: no git"},
      {{RunState::Skipped, SkipReason{SkipReasonKind::AutomationOff, ""}, 0}, "Skipped: the automation was turned off"},
      {{RunState::Running, {}, 0}, "Running"},
      {{RunState::AwaitingInput, {}, 0}, "Waiting for input"},
      {{RunState::Settled, {}, 0}, "Done"},
      {{RunState::Settled, {}, 1}, "Needs you"},
      {{RunState::Settled, {}, 4}, "No report"},
      {{RunState::Settled, {}, 7}, "Finished"},
      {{RunState::Failed, {}, 0}, "Failed"},
      {{RunState::Cancelled, {}, 0}, "Cancelled"},
      {{RunState::TimedOut, {}, 0}, "Timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_status_label(c.status), c.label);
}

TEST(Mesh, RemoteStartRefusals) {
  // The refusing list is empty here, so the switch alone causes the refusal, and the message names
  // no device.
  MeshSettings off{false, {}};
  auto refused = off.check_remote_start("d1", "Laptop");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Agents can't start work on your other devices: Mesh is off in Settings → Devices.");
  // With the switch on, only a listed id is refused. The id decides; the display name serves just
  // the message.
  MeshSettings on{true, {"d2"}};
  EXPECT_TRUE(on.check_remote_start("d1", "Laptop").has_value());
  auto refusing = on.check_remote_start("d2", "Desk PC");
  ASSERT_FALSE(refusing.has_value());
  EXPECT_EQ(refusing.error().message(), "Desk PC doesn't take work from agents on other devices (Settings → Devices → Mesh).");
  auto read = tessarin::json::read<MeshSettings>(std::string_view(R"({"agents":true,"refusing":["x"]})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->agents);
  EXPECT_EQ(read->refusing, std::vector<std::string>{"x"});
}

TEST(PageSize, Message) {
  // A MiB is 1048576 bytes, so 5452595 bytes come to just under 5.2 and round to it. The second
  // size is exactly 4 MiB and shows that one decimal is kept. The function only words the message
  // and does not itself judge the size.
  EXPECT_EQ(page_too_large_message(5'452'595),
            "This page is 5.2 MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer libraries.");
  EXPECT_EQ(page_too_large_message(4'194'304),
            "This page is 4.0 MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer libraries.");
}

TEST(StatusWords, JsonWords) {
  namespace json = tessarin::json;
  // Enumerators are written as words that start in lowercase, not as their numbers.
  EXPECT_EQ(json::write(SessionStatus::AwaitingInput), "\"awaitingInput\"");
  EXPECT_EQ(json::write(ChatActivity::Completed), "\"completed\"");
  EXPECT_EQ(json::write(ChecksState::NoChecks), "\"noChecks\"");
  EXPECT_EQ(json::write(TerminalProgramState::Blocked), "\"blocked\"");
  EXPECT_EQ(json::write(TurnOutcomeStatus::Interrupted), "\"interrupted\"");
}

}  // namespace
