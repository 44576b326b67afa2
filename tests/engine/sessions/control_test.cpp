// Steering a running turn, answering the agent's questions, interrupting a
// turn and stopping a chat's agent, the last also when the agent will not
// stop.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/sessions/markers.hpp"
#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using ::testing::ElementsAre;

class Control : public SessionsTest {};

// Sets a mock switch for one test.
struct MockSwitch {
  const char* name;
  MockSwitch(const char* n, const char* value) : name(n) { ::setenv(name, value, 1); }
  ~MockSwitch() { ::unsetenv(name); }
};

TEST_F(Control, SteeredMessageGoesIntoTheRunningTurn) {
  auto& mock = use_session_mock();
  make_sessions();
  auto runtime = start("chat-1", "/hold", "msg-1");
  EXPECT_EQ(status("chat-1"), SessionStatus::Working);

  auto steered = finish(sessions->steer_turn({"chat-1", "also check the tests", "msg-2", clock.wall_ms()}));
  settle();
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, SteerOutcome::Delivered);
  EXPECT_EQ(mock.runs, 1);
  EXPECT_THAT(transcript("chat-1"),
              ElementsAre("user:complete:text=/hold", "assistant:complete:text=holding",
                          "user:complete:text=also check the tests",
                          "assistant:complete:text=steered: also check the tests"));
  EXPECT_EQ(status("chat-1"), SessionStatus::Idle);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  EXPECT_TRUE(sessions->entry_equals("chat-1", runtime));
}

TEST_F(Control, SteerWithoutALiveTurnIsRefused) {
  use_mock();
  make_sessions();
  auto steered = finish(sessions->steer_turn({"chat-1", "hello", "msg-1", clock.wall_ms()}));
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, SteerOutcome::NoLiveTurn);
  EXPECT_TRUE(messages("chat-1").empty());
}

TEST_F(Control, HeldAgentTakesNoSteer) {
  use_session_mock();
  make_sessions();
  start("chat-1", "/hold", "msg-1");
  harnesses->set_held(doc::HarnessKind::Mock, true);
  auto steered = finish(sessions->steer_turn({"chat-1", "later", "msg-2", clock.wall_ms()}));
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, SteerOutcome::Held);
  harnesses->set_held(doc::HarnessKind::Mock, false);
}

// The mock agent's question script: the question shows as an open input
// part, the chat waits for input, and the answer reaches the agent.
TEST_F(Control, QuestionIsAnswered) {
  MockSwitch question("TESSARIN_MOCK_QUESTION", "1");
  use_mock();
  make_sessions();
  start("chat-1", "plan the reconciliation", "msg-1");
  advance(200ms);
  EXPECT_EQ(status("chat-1"), SessionStatus::AwaitingInput);
  auto list = messages("chat-1");
  ASSERT_EQ(list.size(), 2u);
  const doc::part::Input* input = nullptr;
  for (const auto& p : list[1].parts)
    if (auto* i = std::get_if<doc::part::Input>(&p)) input = i;
  ASSERT_NE(input, nullptr);
  EXPECT_FALSE(input->resolved);
  ASSERT_FALSE(input->questions.empty());

  std::vector<doc::UserInputAnswer> answers;
  for (const auto& q : input->questions) answers.push_back({q.id, {q.options.empty() ? "yes" : q.options.front()}});
  EXPECT_TRUE(sessions->answer_input("chat-1", input->request_id, answers));
  EXPECT_FALSE(sessions->answer_input("chat-1", input->request_id, answers));  // answered once
  advance(200ms);

  EXPECT_EQ(status("chat-1"), SessionStatus::Idle);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  auto last = messages("chat-1").back();
  bool resolved = false;
  std::string closing;
  for (const auto& p : last.parts) {
    if (auto* i = std::get_if<doc::part::Input>(&p)) resolved = i->resolved;
    if (auto* t = std::get_if<doc::part::Text>(&p)) closing = t->text;
  }
  EXPECT_TRUE(resolved);
  EXPECT_NE(closing.find("Locked in: **" + answers.front().labels.front() + "**"), std::string::npos) << closing;
}

TEST_F(Control, InterruptEndsTheRunningTurn) {
  auto& mock = use_session_mock();
  make_sessions();
  start("chat-1", "/hold", "msg-1");
  auto interrupt = rt::spawn(runtime.executor(), sessions->interrupt_turn("chat-1"));
  advance(100ms);
  ASSERT_TRUE(interrupt.is_finished());
  EXPECT_EQ(status("chat-1"), SessionStatus::Idle);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=/hold", "assistant:aborted:text=holding"));
  EXPECT_EQ(journal->tags("chat-1").back(), "done");
  // An interrupted run does not park: the next message starts a new one.
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
  EXPECT_EQ(mock.alive, 0);
  EXPECT_FALSE(marker("chat-1", stopped_ending));
  EXPECT_FALSE(marker("chat-1", resume_ending));
}

// The mock agent cannot end a turn by itself: its runtime is torn down.
TEST_F(Control, InterruptTearsDownAnAgentThatCannotStopATurn) {
  MockSwitch delay("TESSARIN_MOCK_DELAY_MS", "1000");
  use_mock();
  make_sessions();
  start("chat-1", "Explain the pipeline", "msg-1");
  advance(1500ms);
  EXPECT_EQ(status("chat-1"), SessionStatus::Working);
  auto interrupt = rt::spawn(runtime.executor(), sessions->interrupt_turn("chat-1"));
  settle();
  ASSERT_TRUE(interrupt.is_finished());
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  auto list = transcript("chat-1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].starts_with("assistant:aborted:")) << list[1];
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
}

// The ways a chat's turn is stopped: the interrupt, the stop command, a
// deleted space's teardown (a Stop, then the runtime's shutdown), and the
// chat's Stop.
enum class StopWay { Interrupt, Stop, Teardown, ChatStop };

rt::Awaitable<bool> stop_by(std::shared_ptr<Sessions> sessions, StopWay way, std::string chat) {
  switch (way) {
    case StopWay::Interrupt: {
      auto interrupted = co_await sessions->interrupt_turn(chat);
      co_return interrupted;
    }
    case StopWay::Stop: {
      auto stopped = co_await sessions->stop_chat_session(chat);
      co_return stopped && *stopped;
    }
    case StopWay::ChatStop: {
      auto stopped = co_await sessions->stop_chat_turn(chat);
      co_return stopped && *stopped;
    }
    case StopWay::Teardown: {
      sessions->request_stop(chat);
      auto ended = co_await sessions->shut_down_runtime(chat);
      co_return ended == ShutDown::Ended;
    }
  }
  co_return false;
}

// A Stop that comes while the turn is starting (its message written, its
// runtime not registered yet) ends that turn as it ends a running one, and
// the agent never starts; the interrupt and the stop command answer once
// the turn has ended.
TEST_F(Control, AStopWhileTheTurnStartsEndsThatTurn) {
  auto& mock = use_session_mock();
  SessionTimings timings;
  timings.test_pause_after_user_message = 1s;
  make_sessions(timings);
  struct Case {
    const char* chat;
    StopWay way;
    bool waits;  // the answer comes once the turn has ended
  };
  for (const auto& c : {Case{"chat-1", StopWay::Interrupt, true}, Case{"chat-2", StopWay::Stop, true},
                        Case{"chat-3", StopWay::Teardown, false}}) {
    SCOPED_TRACE(c.chat);
    auto started = rt::spawn(runtime.executor(), sessions->start_turn(turn(c.chat, "/hold", "msg-1")));
    settle();
    ASSERT_FALSE(started.is_finished());
    ASSERT_TRUE(sessions->turn_starting(c.chat));
    ASSERT_FALSE(sessions->has_runtime(c.chat));
    ASSERT_THAT(transcript(c.chat), ElementsAre("user:complete:text=/hold"));

    auto asked = rt::spawn(runtime.executor(), stop_by(sessions, c.way, c.chat));
    settle();
    EXPECT_EQ(asked.is_finished(), !c.waits);
    advance(1s);
    ASSERT_TRUE(started.is_finished());
    ASSERT_TRUE(asked.is_finished());
    if (c.waits) EXPECT_TRUE(rt::block_on(runtime, asked.join()));

    EXPECT_FALSE(sessions->turn_starting(c.chat));
    EXPECT_EQ(status(c.chat), SessionStatus::Idle);
    EXPECT_EQ(outcome(c.chat), TurnOutcomeStatus::Interrupted);
    EXPECT_THAT(transcript(c.chat), ElementsAre("user:complete:text=/hold", "assistant:aborted:"));
    EXPECT_EQ(journal->tags(c.chat).back(), "done");
    EXPECT_FALSE(sessions->has_runtime(c.chat));
    EXPECT_FALSE(marker(c.chat, stopped_ending));
    EXPECT_FALSE(marker(c.chat, resume_ending));
  }
  EXPECT_EQ(mock.runs, 0);
}

// An agent whose session outlives a stop keeps it: the interrupt and the
// chat's Stop end the turn aborted, the runtime stays parked, and the next
// message goes to the same run, again and again; only the session's own end
// (here the stop command) ends the run.
TEST_F(Control, AStopKeepsTheSessionOfAnAgentThatOutlivesIt) {
  auto& mock = use_session_mock();
  mock.keeps_session = true;
  make_sessions();
  struct Case {
    const char* chat;
    bool chat_stop;  // the chat's Stop, else the interrupt
  };
  for (const auto& c : {Case{"chat-1", false}, Case{"chat-2", true}}) {
    SCOPED_TRACE(c.chat);
    const int runs = mock.runs;
    const int stops = mock.stops;
    const std::string chat = c.chat;
    auto runtime_id = start(chat, "/hold", "msg-1");
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      if (round == 2) EXPECT_EQ(start(chat, "/hold", "msg-2"), runtime_id);
      const auto way = c.chat_stop ? StopWay::ChatStop : StopWay::Interrupt;
      auto asked = rt::spawn(runtime.executor(), stop_by(sessions, way, chat));
      advance(100ms);
      ASSERT_TRUE(asked.is_finished());
      EXPECT_TRUE(rt::block_on(runtime, asked.join()));
      EXPECT_EQ(mock.stops, stops + round);
      EXPECT_EQ(status(chat), SessionStatus::Idle);
      EXPECT_EQ(outcome(chat), TurnOutcomeStatus::Interrupted);
      EXPECT_TRUE(sessions->entry_equals(chat, runtime_id));
      EXPECT_FALSE(marker(chat, stopped_ending));
      EXPECT_FALSE(marker(chat, resume_ending));
    }
    EXPECT_THAT(transcript(chat), ElementsAre("user:complete:text=/hold", "assistant:aborted:text=holding",
                                              "user:complete:text=/hold", "assistant:aborted:text=holding"));
    EXPECT_EQ(start(chat, "hello", "msg-3"), runtime_id);
    EXPECT_EQ(outcome(chat), TurnOutcomeStatus::Completed);
    EXPECT_EQ(mock.runs, runs + 1);
    // With no turn running, the chat's Stop leaves the parked session alone.
    auto idle = finish(sessions->stop_chat_turn(chat));
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    EXPECT_TRUE(sessions->entry_equals(chat, runtime_id));
  }
  EXPECT_EQ(mock.alive, 2);
  for (const std::string chat : {"chat-1", "chat-2"}) {
    auto ended = finish(sessions->stop_chat_session(chat));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(sessions->has_runtime(chat));
  }
  EXPECT_EQ(mock.alive, 0);
}

// The Stop spent on a kept session's turn does not outlast it: the next
// turn cut by the engine's shutdown is resumed by the next engine.
TEST_F(Control, AKeptSessionsNextTurnIsResumedAfterAShutdown) {
  auto& mock = use_session_mock();
  mock.keeps_session = true;
  make_sessions();
  auto runtime_id = start("chat-1", "/hold", "msg-1");
  auto interrupt = rt::spawn(runtime.executor(), sessions->interrupt_turn("chat-1"));
  advance(100ms);
  ASSERT_TRUE(interrupt.is_finished());
  EXPECT_EQ(start("chat-1", "/hold", "msg-2"), runtime_id);
  EXPECT_EQ(status("chat-1"), SessionStatus::Working);
  finish(sessions->shut_down_all());
  EXPECT_TRUE(marker("chat-1", shutdown_ending));
  EXPECT_TRUE(marker("chat-1", resume_ending));
  EXPECT_EQ(mock.alive, 0);
}

// A kept session's stopped turn has the time its adapter takes to settle
// one (an ACP agent's 12 s), well past the engine's own 3 s: one that
// settles in 8 s keeps its runtime for the next message; one that never
// settles has its stream dropped at 15 s.
TEST_F(Control, AKeptSessionsStoppedTurnHasItsAdaptersSettleTime) {
  auto& mock = use_session_mock();
  mock.keeps_session = true;
  make_sessions();
  struct Case {
    const char* chat;
    rt::Duration settles;
    bool kept;
  };
  for (const auto& c : {Case{"chat-1", std::chrono::seconds(8), true}, Case{"chat-2", rt::Duration::max(), false}}) {
    SCOPED_TRACE(c.chat);
    const std::string chat = c.chat;
    auto runtime_id = start(chat, "/hold", "msg-1");
    mock.stop_settles_after = c.settles;
    auto asked = rt::spawn(runtime.executor(), stop_by(sessions, StopWay::ChatStop, chat));
    advance(7'900ms);
    EXPECT_FALSE(asked.is_finished());
    EXPECT_TRUE(sessions->entry_equals(chat, runtime_id)) << "the stream outlives the engine's own grace";
    if (c.kept) {
      advance(200ms);
      ASSERT_TRUE(asked.is_finished());
      EXPECT_TRUE(rt::block_on(runtime, asked.join()));
      EXPECT_TRUE(sessions->entry_equals(chat, runtime_id));
      EXPECT_EQ(outcome(chat), TurnOutcomeStatus::Interrupted);
      EXPECT_EQ(start(chat, "hello", "msg-2"), runtime_id);
      EXPECT_EQ(outcome(chat), TurnOutcomeStatus::Completed);
      continue;
    }
    advance(7'000ms);
    EXPECT_FALSE(asked.is_finished());
    EXPECT_TRUE(sessions->entry_equals(chat, runtime_id));
    advance(200ms);
    ASSERT_TRUE(asked.is_finished());
    (void)rt::block_on(runtime, asked.join());
    EXPECT_EQ(outcome(chat), TurnOutcomeStatus::Interrupted);
    // The runtime ends once the agent lets go of what the run handed it.
    mock.release();
    settle();
    EXPECT_FALSE(sessions->has_runtime(chat));
  }
}

// Any other agent's session ends with the chat's Stop, as with the stop
// command.
TEST_F(Control, TheChatsStopEndsTheSessionOfAnyOtherAgent) {
  auto& mock = use_session_mock();
  make_sessions();
  start("chat-1", "/hold", "msg-1");
  auto stopped = finish(sessions->stop_chat_turn("chat-1"));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
  EXPECT_EQ(mock.alive, 0);
  EXPECT_EQ(mock.stops, 0);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=/hold", "assistant:aborted:text=holding"));
}

// With nothing running or starting, the interrupt and the stop do nothing,
// and a turn started after them runs as any other.
TEST_F(Control, AStopBeforeTheTurnStartsLeavesItAlone) {
  auto& mock = use_session_mock();
  make_sessions();
  EXPECT_FALSE(finish(sessions->interrupt_turn("chat-1")));
  auto stopped = finish(sessions->stop_chat_session("chat-1"));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(sessions->status_of("chat-1"));

  start("chat-1", "/hold", "msg-1");
  EXPECT_EQ(status("chat-1"), SessionStatus::Working);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=/hold", "assistant:streaming:text=holding"));
  EXPECT_EQ(mock.runs, 1);
}

TEST_F(Control, StopEndsTheRuntime) {
  auto& mock = use_session_mock();
  make_sessions();
  start("chat-1", "/hold", "msg-1");
  EXPECT_TRUE(marker("chat-1", resume_ending));
  auto stopped = finish(sessions->stop_chat_session("chat-1"));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
  EXPECT_EQ(mock.alive, 0);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  EXPECT_EQ(sessions->stop_generation("chat-1"), 1u);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=/hold", "assistant:aborted:text=holding"));
  // Nothing is left for a restart to resume.
  EXPECT_FALSE(marker("chat-1", stopped_ending));
  EXPECT_FALSE(marker("chat-1", resume_ending));
  // A chat without a runtime: nothing to stop.
  auto again = finish(sessions->stop_chat_session("chat-1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// An agent that ignores its stop keeps its processes: the stop says so, and
// no second agent is started on the chat while the first still runs.
TEST_F(Control, AgentThatWillNotStopIsNotReplaced) {
  auto& mock = use_session_mock();
  mock.stubborn = true;
  make_sessions();
  start("chat-1", "/hold", "msg-1");

  auto stop = rt::spawn(runtime.executor(), sessions->stop_chat_session("chat-1"));
  advance(5100ms);
  ASSERT_TRUE(stop.is_finished());
  auto stopped = rt::block_on(runtime, stop.join());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(mock.alive, 1);

  auto next = rt::spawn(runtime.executor(), sessions->start_turn(turn("chat-1", "again", "msg-2")));
  advance(5100ms);
  ASSERT_TRUE(next.is_finished());
  auto started = rt::block_on(runtime, next.join());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("still stopping"), std::string::npos) << started.error().message();
  EXPECT_EQ(mock.runs, 1);

  // Once it lets go, the chat can start again.
  mock.release();
  settle();
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
  mock.stubborn = false;
  auto fresh = start("chat-1", "again", "msg-2");
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(fresh.starts_with("error")) << fresh;
  EXPECT_EQ(mock.runs, 2);
  EXPECT_EQ(mock.alive, 1);
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
