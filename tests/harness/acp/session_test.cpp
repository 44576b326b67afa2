// The ACP adapter end to end against the scripted fake agent: a turn's
// events, permissions by the chat's approval settings, the handshake's
// branches, turn outcomes, the owner's stop and interrupt, and the stall
// watchdog.
#include <gmock/gmock.h>

#include "acp_test_support.hpp"
#include "support/log_capture.hpp"

namespace tessarin::harness::acp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs AcpHarness against a child process whose behaviour is picked by the scenario name given to
// request, and checks both ends of the wire. The event stream is read with until, until_done or
// rest and compared with the expected events; received then gives the messages the child logged. A
// test that reads to the end of the stream first ends the run by dropping inputs, by cancelling,
// or by a scenario that fails. Tests that loop over cases remove the log between them, since
// received would otherwise mix their messages. Later suites use the same fixture for steering,
// model choice and command discovery.
class AcpSession : public AcpFixture {};

TEST_F(AcpSession, TurnGivesSessionTextToolsUsageAndDone) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("hi", "basic"));
    EXPECT_TRUE(started) << started.error().text();
    auto turn = co_await until_done(*started);
    started->inputs = {};  // no further input: the run ends
    auto tail = co_await rest(*started);
    // The done was already read with the turn, so closing the input must end the stream without a
    // second one.
    EXPECT_TRUE(tail.empty());
    co_return turn;
  }());
  EXPECT_THAT(types(events), ElementsAre("sessionStarted", "availableCommands", "textDelta", "toolCall", "toolResult",
                                         "contextUsage", "assistantMessageCompleted", "usage", "done"));
  const auto& started = std::get<ev::SessionStarted>(events[0]);
  EXPECT_EQ(started.harness, HarnessKind::Hermes);
  EXPECT_EQ(started.session_id, "sess-1");
  EXPECT_EQ(started.cwd, repo.string());
  EXPECT_EQ(std::get<ev::AvailableCommands>(events[1]).commands.front().name, "plan");
  EXPECT_EQ(text_of(events), "echo:hi");
  EXPECT_EQ(std::get<ev::ToolCall>(events[3]).call, doc::ToolCall(doc::tool::Exec{"ls -la"}));
  EXPECT_EQ(std::get<ev::ToolResult>(events[4]).output, std::optional<std::string>("a.txt"));
  EXPECT_EQ(std::get<ev::ContextUsage>(events[5]), (ev::ContextUsage{1200, 200000}));
  // The id given out at session start is what ties the completed message to its turn.
  EXPECT_EQ(std::get<ev::AssistantMessageCompleted>(events[6]).assistant_message_id, started.assistant_message_id);
  EXPECT_EQ(std::get<ev::Usage>(events[7]), (ev::Usage{1200, 80}));
  EXPECT_EQ(last_done(events), (ev::Done{doc::DoneStatus::Completed, std::nullopt, std::nullopt, "sess-1"}));

  auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  // Compared as written JSON, so the order of the keys counts as well as their values. The client
  // offers neither file access nor a terminal.
  EXPECT_EQ(json::write(*init[0].find("params")),
            R"({"protocolVersion":1,"clientInfo":{"name":"tessarin","title":"Tessarin","version":"0.4.0"},)"
            R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})");
  auto prompt = received("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(json::write(*prompt[0].find("params")),
            R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"hi"}]})");
  // A chat that asks before tools keeps the agent's own mode.
  EXPECT_TRUE(received("session/set_config_option").empty());
  auto pid = agent_pid();
  ASSERT_TRUE(pid);
  // The process is looked for after the stream has ended: the end of a run includes the end of its
  // child.
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(AcpSession, FollowUpMessageBecomesTheNextTurn) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("one", "basic"));
    EXPECT_TRUE(started);
    (void)co_await until_done(*started);
    // Sent after the first done, so no turn is running and the message starts one straight away.
    co_await say(*started, "two");
    auto second = co_await until_done(*started);
    co_return second;
  }());
  ASSERT_FALSE(events.empty());
  // A message that arrives between turns is announced as steered too, and no second sessionStarted
  // precedes it.
  EXPECT_TRUE(std::holds_alternative<ev::Steered>(events.front()));
  EXPECT_EQ(text_of(events), "echo:two");
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed);
  EXPECT_EQ(received("session/prompt").size(), 2u);
}

// The fake agent echoes the outcome it was sent as text, so the reply shows which option id the
// label was turned into: "Allow" becomes yes, "Reject" becomes no. A chat that auto-approves picks
// the "always" option without a question.
TEST_F(AcpSession, PermissionsFollowTheChatsApprovalSettings) {
  struct Case {
    const char* name;
    bool auto_approve;
    std::string answer;  // the user's label; empty: no answer
    const char* expected_text;
    // Whether the user is to see a question at all; an auto-approving chat must give its answer
    // without one.
    bool asked;
  };
  // "Maybe" is none of the three offered labels, so it ends as cancelled, just like no answer.
  // Neither may count as consent.
  for (const auto& c : {Case{"auto-approving chat", true, "", "outcome:always", false},
                        Case{"user allows once", false, "Allow", "outcome:yes", true},
                        Case{"user rejects", false, "Reject", "outcome:no", true},
                        Case{"unknown label", false, "Maybe", "outcome:cancelled", true},
                        Case{"no answer", false, "", "outcome:cancelled", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    AcpHarness harness(fake_agent(), environment(), rt::system_clock());
    auto user = std::make_shared<ScriptedUser>(c.answer);
    auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
      auto started = co_await start(harness, request("go", "permission", c.auto_approve), user);
      EXPECT_TRUE(started);
      co_return co_await until_done(*started);
    }());
    EXPECT_EQ(text_of(events), c.expected_text);
    auto asked = user->asked();
    EXPECT_EQ(!asked.empty(), c.asked);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].header, "Agent question");
      EXPECT_EQ(asked[0].question, "Run `ls`");
      // The user sees the labels in this order; the option ids stay between the adapter and the
      // agent.
      EXPECT_THAT(asked[0].options, ElementsAre("Allow", "Always", "Reject"));
    }
  }
}

TEST_F(AcpSession, AutoApprovingChatGetsTheBypassMode) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", "basic", true));
    EXPECT_TRUE(started);
    (void)co_await until_done(*started);
  }());
  auto set = received("session/set_config_option");
  // One option is set for the whole run. The first test of this suite checks the opposite: without
  // auto-approve, none is sent.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(json::write(*set[0].find("params")), R"({"sessionId":"sess-1","configId":"mode","value":"yolo"})");
}

TEST_F(AcpSession, HandshakeBranches) {
  struct Case {
    const char* scenario;
    std::optional<std::string> resume;
    doc::DoneStatus status;
    // An empty string matches whatever was collected, so the "auth" case checks its status and
    // methods but no error text.
    const char* error_part;  // in the done's error, or in an error event
    // The requests in the order they were sent, without session/prompt. For "auth" that is a
    // session/new turned down, an authenticate, and a second session/new.
    std::vector<const char*> methods;
  };
  for (const auto& c : std::vector<Case>{
           {"auth", std::nullopt, doc::DoneStatus::Completed, "", {"initialize", "session/new", "authenticate", "session/new"}},
           {"auth_always", std::nullopt, doc::DoneStatus::Errored, "Hermes isn't signed in: harness protocol error: session/new: Authentication required (code -32000)",
            {"initialize", "session/new", "authenticate", "session/new"}},
           {"restore_gone", "old-1", doc::DoneStatus::Completed,
            "Hermes could not restore session old-1; starting a new session without the previous context",
            {"initialize", "session/load", "session/new"}},
           {"restore_timeout", "old-1", doc::DoneStatus::Errored,
            "Hermes could not restore session old-1; the next message tries again: harness protocol error: session/load: disk on fire (code -32603)",
            {"initialize", "session/load"}},
           {"exit_at_start", std::nullopt, doc::DoneStatus::Errored, "cannot start: missing config", {}},
       }) {
    SCOPED_TRACE(c.scenario);
    // The methods are compared as a whole list, so requests left over from the case before would
    // break the match.
    std::filesystem::remove(log);
    AcpHarness harness(fake_agent(), environment(), rt::system_clock());
    auto req = request("hi", c.scenario);
    // With an id the adapter tries session/load first; without one it goes straight to
    // session/new.
    req.resume = c.resume;
    auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
      auto started = co_await start(harness, std::move(req));
      EXPECT_TRUE(started);
      co_return co_await until_done(*started);
    }());
    const auto& done = last_done(events);
    EXPECT_EQ(done.status, c.status);
    // A failed run puts its reason in the done, while a lost session that is replaced goes on and
    // reports through an error event. Joining both lets one field of the case cover either.
    std::string errors = done.error.value_or("");
    for (const auto& e : events)
      if (auto* err = std::get_if<ev::Error>(&e)) errors += "|" + err->message;
    EXPECT_THAT(errors, HasSubstr(c.error_part));
    // The log also holds messages without a method, such as replies; those are passed over.
    std::vector<std::string> methods;
    for (const auto& m : received())
      if (const auto* method = m.find("method"); method != nullptr && method->as_string() != "session/prompt")
        methods.push_back(method->as_string());
    EXPECT_EQ(methods, std::vector<std::string>(c.methods.begin(), c.methods.end()));
    // A resume that failed for now keeps the old id in its done, so the next message can try old-1
    // again. When the session is gone for good, the run completes in a new one and this check does
    // not apply.
    if (c.status == doc::DoneStatus::Errored && c.resume) {
      EXPECT_EQ(done.session_id, c.resume);
    }
  }
}

// The agent reads the project's instruction files while it makes, loads or
// resumes its session: a plain AGENTS.md judged, it turns into a link to a
// file outside meanwhile (the fake agent makes it then), and the run ends
// with the refusal naming it before any prompt; left as judged, the turn
// goes on.
TEST_F(AcpSession, AnInstructionFileChangedWhileTheSessionIsMadeEndsTheRunBeforeItsPrompt) {
  struct Case {
    const char* name;
    const char* scenario;
    std::optional<std::string> resume;
    // Whether the file is swapped for a link during the session request; the one false case shows
    // that an untouched file does not stop the run.
    bool linked;
  };
  dir.write("outside/secret.md", "Outside 4004.");
  // The value is a name and a target joined by an equals sign, telling the fake agent which file
  // to replace and where the link leads.
  const auto link = "AGENTS.md=" + (dir / "outside/secret.md").string();
  // The cases reach the check along different paths: session/new, session/load, and session/new
  // after a load that found nothing. The file has to be judged again after whichever request made
  // the session.
  for (const auto& c : std::vector<Case>{{"a new session left as judged", "basic", std::nullopt, false},
                                         {"a new session", "basic", std::nullopt, true},
                                         {"a loaded session", "slow_cancel", "old-1", true},
                                         {"a new session after the old one is gone", "restore_gone", "old-1", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    // An earlier case may have left AGENTS.md as a link to the outside file. Removing the folder
    // takes away the link and not its target, and the case starts from a plain file again.
    std::filesystem::remove_all(repo);
    dir.write("repo/.git/HEAD", "ref: refs/heads/main\n");
    dir.write("repo/AGENTS.md", "Own rule.");
    AcpHarness harness(fake_agent(), environment(), rt::system_clock());
    auto req = request("hi", c.scenario);
    req.resume = c.resume;
    // Set in the session's environment, which the child gets at its start, so the link appears
    // while the session is made and not before the first judgement.
    if (c.linked) req.env["FAKE_ACP_LINK_ON_SESSION"] = link;
    auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
      auto started = co_await start(harness, std::move(req));
      EXPECT_TRUE(started) << (started ? "" : started.error().text());
      if (!started) co_return std::vector<doc::AgentEvent>{};
      co_return co_await until_done(*started);
    }());
    ASSERT_FALSE(events.empty());
    const auto& done = last_done(events);
    // Searched for in the child's own log, since an errored done alone would not show whether the
    // prompt had already gone out.
    bool prompted = false;
    for (const auto& m : received())
      if (const auto* method = m.find("method"); method != nullptr && method->as_string() == "session/prompt")
        prompted = true;
    if (c.linked) {
      EXPECT_EQ(done.status, doc::DoneStatus::Errored);
      // The refusal names the file inside the repo, the one the agent would read, and not the
      // link's target.
      EXPECT_THAT(done.error.value_or(""), HasSubstr("Hermes reads " + (repo / "AGENTS.md").string() + " itself"));
      EXPECT_FALSE(prompted) << "the agent is sent no prompt";
    } else {
      EXPECT_EQ(done.status, doc::DoneStatus::Completed);
      EXPECT_TRUE(prompted);
    }
  }
}

TEST_F(AcpSession, SilentAgentFailsTheHandshakeAtItsLimit) {
  auto agent = fake_agent();
  // Shortened to keep the test quick; the limit also appears in the error text, as "within 1s".
  agent.timings.handshake = 1s;
  AcpHarness harness(agent, environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("hi", "silent"));
    EXPECT_TRUE(started);
    // Input stays open and nothing is cancelled, so the stream ends here just because the
    // handshake limit ends the run.
    co_return co_await rest(*started);
  }());
  // The handshake gave no session, so there is no sessionStarted before the done.
  EXPECT_THAT(types(events), ElementsAre("done"));
  EXPECT_THAT(last_done(events).error.value_or(""),
              HasSubstr("Hermes did not complete the ACP handshake within 1s (the agent may be waiting for a login"));
}

TEST_F(AcpSession, TurnOutcomes) {
  // A refusal ends the turn errored and keeps the session; a failed prompt
  // ends the run after its done.
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", "refusal"));
    EXPECT_TRUE(started);
    auto turn = co_await until_done(*started);
    EXPECT_EQ(last_done(turn).error, std::optional<std::string>("The agent refused to continue."));
    // The refused turn left the run open. The scenario refuses again, so the second done is
    // errored too, but it does arrive.
    co_await say(*started, "again");
    auto next = co_await until_done(*started);
    EXPECT_EQ(last_done(next).status, doc::DoneStatus::Errored);
  }());
  std::filesystem::remove(log);
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", "prompt_error"));
    EXPECT_TRUE(started);
    auto turn = co_await until_done(*started);
    EXPECT_THAT(last_done(turn).error.value_or(""), HasSubstr("model exploded"));
    // The input is still open here. That the stream ends all the same shows the failed prompt
    // closed the run.
    auto tail = co_await rest(*started);
    EXPECT_TRUE(tail.empty());
  }());
}

TEST_F(AcpSession, StopCancelsTheTurnAndEndsTheRun) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("hi", "hang"));
    EXPECT_TRUE(started);
    // Waits until the session exists, so the stop has a session id to put into session/cancel. A
    // stop during the handshake would be a different path.
    auto first = co_await until(*started, "sessionStarted");
    started->cancel.cancel();
    auto tail = co_await rest(*started);
    co_return tail;
  }());
  // The open message is completed before the done, even though the turn gave no text.
  EXPECT_THAT(types(events), ElementsAre("availableCommands", "assistantMessageCompleted", "done"));
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Interrupted);
  auto cancel = received("session/cancel");
  // One cancel for one stop, although the end of the run follows right after it.
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(json::write(*cancel[0].find("params")), R"({"sessionId":"sess-1"})");
  auto pid = agent_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(AcpSession, StopEscalatesToSignalsForAnAgentThatIgnoresIt) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  // Measured on the real clock, because the waits between the steps of the shutdown run on it in
  // this test.
  const auto began = std::chrono::steady_clock::now();
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("hi", "ignore_term"));
    EXPECT_TRUE(started);
    (void)co_await until(*started, "sessionStarted");
    started->cancel.cancel();
    co_return co_await rest(*started);
  }());
  EXPECT_EQ(last_done(events).status, doc::DoneStatus::Interrupted);
  // A loose upper bound: it shows that the escalation comes to an end without fixing how long its
  // steps take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  auto pid = agent_pid();
  ASSERT_TRUE(pid);
  // The interrupted done alone would not prove this, as the events come from the adapter and not
  // from the child.
  EXPECT_TRUE(process_gone(*pid));
}

// The owner's interrupt cancels the running turn and keeps the agent: the
// turn ends interrupted, the next message is a turn of the same session in
// the same process, and an interrupt with no turn answers at once.
TEST_F(AcpSession, AnInterruptCancelsTheTurnAndKeepsTheAgent) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  EXPECT_TRUE(harness.keeps_session_after_stop());
  std::vector<doc::AgentEvent> stopped, next, idle;
  std::optional<pid_t> pid;
  bool alive_after = false;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", "cancel_first"));
    EXPECT_TRUE(started);
    if (!started) co_return;
    (void)co_await until(*started, "sessionStarted");
    started->interrupt->notify_one();
    stopped = co_await until_done(*started);
    co_await say(*started, "two");
    next = co_await until_done(*started);
    // The second turn is already done, so this interrupt finds nothing to cancel. It must still
    // give a done, or a caller waiting for one would hang.
    started->interrupt->notify_one();
    idle = co_await until_done(*started);
    pid = agent_pid();
    // Has to be looked up before the input is closed, since the child ends with the run and the
    // check would then come too late.
    alive_after = pid && !process_gone(*pid);
    started->inputs = {};
    auto tail = co_await rest(*started);
    EXPECT_TRUE(tail.empty());
  }());
  EXPECT_THAT(types(stopped), ElementsAre("availableCommands", "assistantMessageCompleted", "done"));
  EXPECT_EQ(last_done(stopped), (ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, "sess-1"}));
  EXPECT_EQ(types(next).front(), "steered");
  EXPECT_EQ(text_of(next), "echo:two");
  EXPECT_EQ(last_done(next), (ev::Done{doc::DoneStatus::Completed, std::nullopt, std::nullopt, "sess-1"}));
  // No assistantMessageCompleted here, unlike the stopped turn above: without a turn there is no
  // message to complete.
  EXPECT_THAT(types(idle), ElementsAre("done"));
  EXPECT_EQ(last_done(idle).status, doc::DoneStatus::Interrupted);
  auto cancel = received("session/cancel");
  // Two interrupts but one cancel: the idle one is answered without a word to the agent.
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(json::write(*cancel[0].find("params")), R"({"sessionId":"sess-1"})");
  // One session/new and two prompts mean that the second message went into the session that was
  // interrupted.
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 2u);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive_after) << "the agent outlived the interrupt";
  EXPECT_TRUE(process_gone(*pid)) << "and ends with the run";
}

// An interrupted turn the agent never ends has 12 seconds to settle; then
// the run ends interrupted, with a warning, and the agent is shut down.
TEST_F(AcpSession, AnInterruptedTurnThatDoesNotSettleEndsTheRun) {
  auto& logs = test::LogCapture::instance();
  // The capture is shared through instance, so lines from earlier tests have to go before this one
  // counts its own.
  logs.clear();
  // The 12 seconds pass on this clock, which moves just when the test advances it. The child is a
  // real process and still runs in real time.
  rt::SimClock clock;
  AcpHarness harness(fake_agent(), environment(), clock);
  std::vector<doc::AgentEvent> early, events;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await start(harness, request("hi", "ignore_cancel"));
    EXPECT_TRUE(started);
    if (!started) co_return;
    (void)co_await until(*started, "availableCommands");
    started->interrupt->notify_one();
    // The cancel is out and the run waits on its clock for the turn's end.
    for (int i = 0; i < 500 && !(received("session/cancel").size() == 1 && clock.pending_timers() > 0); ++i)
      co_await rt::sleep(rt::system_clock(), 10ms);
    // The one timer is the settle limit. Advancing before it is set would start the 12 seconds
    // late, and the sums below would no longer hold.
    EXPECT_EQ(clock.pending_timers(), 1u);
    // 11 of the 12 seconds: the run must still be waiting.
    clock.advance(11s);
    // This wait uses the system clock, as the simulated one stands still. A timeout ends the loop
    // when nothing comes for 300 ms; the inner check ends it when the stream is over.
    while (auto e = co_await rt::with_timeout(rt::system_clock(), 300ms, started->stream->next())) {
      if (!*e) break;
      early.push_back(std::move(**e));
    }
    // 11s and 1s make the 12s, so the limit is reached exactly here.
    clock.advance(1s);
    // The run may go on to wait on the simulated clock while it shuts the child down, so this
    // reader gets the clock as well; with a plain rest it would stand at 12s.
    events = co_await rest_moving(*started, clock);
  }());
  EXPECT_TRUE(early.empty()) << "the turn still has a second";
  // The available commands were read before the interrupt, so they are not in this list.
  EXPECT_THAT(types(events), ElementsAre("assistantMessageCompleted", "done"));
  EXPECT_EQ(last_done(events), (ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, "sess-1"}));
  EXPECT_EQ(logs.lines_with("Hermes did not settle a stopped turn within 12s; retiring the process").size(), 1u);
  // The limit does not send a second cancel; after it the process itself is ended.
  EXPECT_EQ(received("session/cancel").size(), 1u);
  auto pid = agent_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(AcpSession, ChildExitDuringATurnReportsTheMaskedExit) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("hi", "exit_in_turn"));
    EXPECT_TRUE(started);
    co_return co_await rest(*started);
  }());
  const auto& done = last_done(events);
  EXPECT_EQ(done.status, doc::DoneStatus::Errored);
  // Also makes the next check mean something: without an error text, the search for the key would
  // find nothing in any case.
  EXPECT_THAT(done.error.value_or(""), HasSubstr("Hermes exited unexpectedly"));
  // The error text reaches the chat, so what looks like a key in the agent's output must not be
  // carried along in it.
  EXPECT_EQ(done.error.value_or("").find("sk-abcdefghijklmnopqrstuvwxyz0123"), std::string::npos);
}

TEST_F(AcpSession, StallWatchdogClosesAnUnresponsiveRun) {
  // The setting is read with a leading plus sign, and its 1500 ms appear in the message as whole
  // seconds, rounded down to 1s.
  AcpHarness harness(fake_agent(), environment({{"TESSARIN_ACP_PROMPT_STALL_MS", "+1500"}}), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("hi", "hang"));
    EXPECT_TRUE(started);
    co_return co_await rest(*started);
  }());
  // The explanation comes as an error event of its own and the done carries a shorter text. No
  // assistantMessageCompleted comes between them.
  EXPECT_THAT(types(events), ElementsAre("sessionStarted", "availableCommands", "error", "done"));
  EXPECT_EQ(std::get<ev::Error>(events[2]).message,
            "Hermes did not respond to the prompt at all (no wire activity for 1s). The agent process is likely wedged.");
  EXPECT_EQ(last_done(events).error, std::optional<std::string>("Hermes is unresponsive \xe2\x80\x94 the run was closed."));
  // An agent taken for wedged is not asked to cancel; the run is closed directly.
  EXPECT_TRUE(received("session/cancel").empty());
}

TEST_F(AcpSession, AntigravityHidesSystemMessagesOthersDoNot) {
  struct Case {
    AcpAgent agent;
    const char* text;
  };
  // Both agents get the same scenario. Cutting the marked part leaves the space before it and the
  // space after it, hence the two spaces in "before  after".
  for (auto& c : std::vector<Case>{{antigravity_agent(), "before  after"},
                                   {hermes_agent(), "before <SYSTEM_MESSAGE>[Message] hidden words</SYSTEM_MESSAGE> after"}}) {
    SCOPED_TRACE(c.agent.display_name);
    AcpHarness harness(fake_agent(c.agent), environment(), rt::system_clock());
    auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
      auto started = co_await start(harness, request("hi", "system"));
      EXPECT_TRUE(started) << started.error().text();
      if (!started) co_return std::vector<doc::AgentEvent>{};
      co_return co_await until_done(*started);
    }());
    EXPECT_EQ(text_of(events), c.text);
  }
}

}  // namespace
}  // namespace tessarin::harness::acp::testing

namespace tessarin::harness::acp::testing {
namespace {

// Messages that arrive while a turn is running: one kind of agent has its turn cancelled for them,
// the other makes them wait.
class AcpSteering : public AcpFixture {};

TEST_F(AcpSteering, GrokPromptsCarryIdsAndASteerCancelsTheTurn) {
  AcpHarness harness(fake_agent(grok_agent()), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "steer_wait"));
    EXPECT_TRUE(started);
    // The commands come after the session start, so by now the run is past its handshake and the
    // message meets the first prompt.
    auto seen = co_await until(*started, "availableCommands");
    co_await say(*started, "steer");
    auto turn = co_await until_done(*started);
    seen.insert(seen.end(), turn.begin(), turn.end());
    co_return seen;
  }());
  // The cancelled turn ends without a done; the steer becomes the next
  // prompt, with the unanswered prompt's text first.
  EXPECT_THAT(types(events), ElementsAre("sessionStarted", "availableCommands", "assistantMessageCompleted", "steered",
                                         "textDelta", "toolCall", "toolResult", "contextUsage",
                                         "assistantMessageCompleted", "usage", "done"));
  // The cancelled prompt got no answer, so its text is sent again: "first", an empty line, then
  // "steer". Sending the steer alone would lose the first message.
  EXPECT_EQ(text_of(events), "echo:first\n\nsteer");
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // The ids count up by prompt within the run, p1 and then p2, and both fields carry the same one.
  EXPECT_EQ(json::write(*prompts[0].find("params")->find("_meta")), R"({"promptId":"tessarin-p1","requestId":"tessarin-p1"})");
  EXPECT_EQ(json::write(*prompts[1].find("params")->find("_meta")), R"({"promptId":"tessarin-p2","requestId":"tessarin-p2"})");
  auto cancel = received("session/cancel");
  ASSERT_EQ(cancel.size(), 1u);
  // This cancel carries a trigger in _meta. The plain agent's cancel, checked in the stop test,
  // has the session id and nothing more.
  EXPECT_EQ(json::write(*cancel[0].find("params")), R"({"sessionId":"sess-1","_meta":{"cancelTrigger":"ctrl_c"}})");
}

TEST_F(AcpSteering, HermesQueuesSteersUntilTheTurnEndsAndJoinsThem) {
  AcpHarness harness(fake_agent(), environment(), rt::system_clock());
  auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
    auto started = co_await start(harness, request("first", "slow"));
    EXPECT_TRUE(started);
    (void)co_await until(*started, "availableCommands");
    // Both messages are sent before the first done is read, so they wait together and go out as
    // one prompt.
    co_await say(*started, "two");
    co_await say(*started, "three");
    auto first = co_await until_done(*started);
    auto second = co_await until_done(*started);
    first.insert(first.end(), second.begin(), second.end());
    co_return first;
  }());
  // The texts of both turns stand side by side: "echo:first", then "echo:two" and "three" with an
  // empty line between the joined messages.
  EXPECT_EQ(text_of(events), "echo:firstecho:two\n\nthree");
  auto kinds = types(events);
  // Events go by message and prompts by turn: two messages give two steered events, yet together
  // they make just the second of two prompts.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "steered"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 2);
  EXPECT_TRUE(received("session/cancel").empty()) << "Hermes waits for the turn's end";
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // The prompt ids are Grok's; here the prompt has no _meta at all.
  EXPECT_EQ(prompts[0].find("params")->find("_meta"), nullptr);
}

}  // namespace
}  // namespace tessarin::harness::acp::testing

namespace tessarin::harness::acp::testing {
namespace {

// Choosing a model for Devin: by waiting for the agent to offer it, or by refusing a pairing
// before the run begins.
class AcpDevin : public AcpFixture {};

TEST_F(AcpDevin, ARequestedModelIsWaitedForAndSetByItsDevinId) {
  struct Case {
    const char* scenario;
    const char* model;
    // The requested swe-2-low differs from the swe-2-high sent, so passing the request through
    // unchanged would fail the first case.
    std::optional<std::string> set;  // the model option sent, or the run's error
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"devin_late_model", "swe-2-low", std::string("swe-2-high"), ""},
           {"devin_never", "swe-2-low", std::nullopt, "Devin did not advertise requested model swe-2-low after refreshing"},
       }) {
    SCOPED_TRACE(c.scenario);
    std::filesystem::remove(log);
    auto agent = fake_agent(devin_agent());
    // Limits the wait for the model list. The first case has to get its model within it, the
    // second has to run into it.
    agent.discovery_timeout = 1s;
    AcpHarness harness(agent, environment(), rt::system_clock());
    auto req = request("hi", c.scenario);
    req.model = c.model;
    auto events = harness::testing::run([&]() -> rt::Awaitable<std::vector<doc::AgentEvent>> {
      auto started = co_await start(harness, std::move(req));
      EXPECT_TRUE(started) << started.error().text();
      if (!started) co_return std::vector<doc::AgentEvent>{};
      co_return co_await until_done(*started);
    }());
    auto set = received("session/set_config_option");
    if (c.set) {
      // One request: the option is sent once the model has turned up, not tried before that.
      ASSERT_EQ(set.size(), 1u);
      EXPECT_EQ(json::write(*set[0].find("params")), R"({"sessionId":"sess-1","configId":"model","value":")" + *c.set + R"("})");
      EXPECT_EQ(last_done(events).status, doc::DoneStatus::Completed);
    } else {
      // A model that was not offered is not sent on a guess; the run ends with an error instead of
      // going on with another model.
      EXPECT_TRUE(set.empty());
      EXPECT_THAT(last_done(events).error.value_or(""), HasSubstr(c.error));
    }
  }
}

TEST_F(AcpDevin, AFusionPairingDevinDoesNotOfferFailsTheRun) {
  AcpHarness harness(fake_agent(devin_agent()), environment(), rt::system_clock());
  auto req = request("hi", "basic");
  req.model = "fusion";
  // No sidekick is given, so the error speaks of the default one.
  req.model_options["lead"] = json::Value("nobody");
  auto failure = harness::testing::run([&]() -> rt::Awaitable<std::string> {
    auto started = co_await start(harness, std::move(req));
    // The refusal is the result of start itself, so there is no stream to read. The model that is
    // not offered in the test above fails later, in a done.
    co_return started ? std::string("started") : started.error().text();
  }());
  EXPECT_EQ(failure, "harness protocol error: Devin Fusion does not offer lead nobody with sidekick default; pick another sidekick");
}

}  // namespace
}  // namespace tessarin::harness::acp::testing

namespace tessarin::harness::acp::testing {
namespace {

// Lists of commands and skills, asked for without a chat: the adapter starts a child, makes a
// session for its commands and sends no prompt.
class AcpCommandDiscovery : public AcpFixture {};

TEST_F(AcpCommandDiscovery, CommandsOfAThrowAwaySessionAreKept) {
  // A discovery child gets no session environment: it starts from the
  // adapter's, where the fake finds its scenario.
  AcpHarness harness(fake_agent(), environment({{"FAKE_ACP_SCENARIO", "basic"}, {"FAKE_ACP_LOG", log.string()}}),
                     rt::system_clock());
  std::filesystem::create_directories(repo);
  auto names = harness::testing::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Asked twice on purpose: the second answer must come from what the first one found.
    for (int i = 0; i < 2; ++i) {
      auto builtin = co_await harness.builtin_commands();
      out.push_back(builtin && !builtin->empty() ? builtin->front().name : "none");
    }
    auto listed = co_await harness.list_commands(repo);
    out.push_back(listed && !listed->empty() ? listed->front().name : "none");
    co_return out;
  }());
  EXPECT_THAT(names, ElementsAre("plan", "plan", "plan"));
  // Three questions but two children: one for both folder-less calls and one for the repo.
  EXPECT_EQ(received("initialize").size(), 2u) << "the folder-less list is kept once found";
  auto created = received("session/new");
  ASSERT_EQ(created.size(), 2u);
  // Index 1 is the session made for list_commands, since the calls run one after the other. The
  // folder asked about becomes its cwd.
  EXPECT_EQ(json::write(*created[1].find("params")), R"({"cwd":")" + repo.string() + R"(","mcpServers":[]})");
  EXPECT_TRUE(received("session/prompt").empty());
}

TEST_F(AcpCommandDiscovery, SkillsInvokedByTheAgentsCommandsAreMarked) {
  // Two skills, and the fake agent offers a command for just one of them, plan. The other must be
  // listed all the same, without a command.
  dir.write("repo/.grok/skills/plan/SKILL.md", "---\nname: plan\ndescription: Plans the work.\n---\nbody\n");
  dir.write("repo/.grok/skills/other/SKILL.md", "---\nname: other\ndescription: Something else.\n---\nbody\n");
  AcpHarness harness(fake_agent(grok_agent()),
                     environment({{"FAKE_ACP_SCENARIO", "basic"}, {"FAKE_ACP_LOG", log.string()}}), rt::system_clock());
  auto skills = harness::testing::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    auto listed = co_await harness.list_skills(repo);
    std::vector<std::string> out;
    if (!listed) {
      // A failure is put into the list as text, so the comparison below prints the reason.
      out.push_back(listed.error().text());
      co_return out;
    }
    // A skill with a command is written as name, colon, slash and command, so plan becomes
    // "plan:/plan"; one without keeps its bare name.
    for (const auto& skill : *listed) out.push_back(skill.name + (skill.command ? ":/" + skill.command->name : ""));
    // Sorted so that the check does not depend on the order in which the skills were found.
    std::sort(out.begin(), out.end());
    co_return out;
  }());
  EXPECT_THAT(skills, ElementsAre("other", "plan:/plan"));
}

}  // namespace
}  // namespace tessarin::harness::acp::testing
