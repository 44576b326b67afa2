// The chat command handler through the drain, with the mock agents: a run
// becomes a turn whose events land in the chat; a steer reaches the running
// turn or starts one; a Stop ends the turn and gives back what was held; a
// prompt meets a running turn of another agent and is held; answers.
#include "api/chats/agent_reach.hpp"
#include "engine/commands/command_prompts.hpp"
#include "engine/sessions/held_sends.hpp"
#include "engine/sessions/transcript.hpp"
#include "engine/dochost/queued_messages.hpp"
#include "engine/sessions/queue_probe.hpp"
#include "engine/commands/support.hpp"

namespace tessarin::engine::commands::testing {
namespace {

doc::UserInputQuestion question(std::string id, std::string text) {
  doc::UserInputQuestion q;
  q.id = std::move(id);
  q.header = "h";
  q.question = std::move(text);
  return q;
}

doc::SessionCommandEntry entry(std::string id, doc::SessionCommandPayload payload,
                               doc::CommandStatus status = doc::CommandStatus::Pending) {
  doc::SessionCommandEntry e;
  e.id = std::move(id);
  e.payload = std::move(payload);
  e.status = status;
  return e;
}

using ::testing::ElementsAre;
using sessions::SessionStatus;

struct HandlerTest : CommandsTest {
  std::shared_ptr<ChatCommands> commands;
  // The agents inserted so far are listed with their descriptions (the
  // steering mode the hold checks read), as the engine registers them.
  std::shared_ptr<sessions::testing::SessionMock> codex;
  // The mock kind's agent when it is not the session-keeping one.
  harness::HarnessPtr mock;
  void wire(bool listed = true, sessions::SessionTimings timings = {}, bool probed = false) {
    const auto mode = harness::SteeringModeName::StepBoundary;
    auto list = [&](doc::HarnessKind kind, harness::HarnessPtr adapter) {
      harnesses->register_factory(kind, {.info = {kind, "Agent", true, mode, {}, true, false, std::nullopt},
                                         .available = [] { return true; },
                                         .make = [adapter]() -> harness::HarnessResult<harness::HarnessPtr> {
                                           return adapter;
                                         }});
    };
    // Listed kinds are registered ones: a fresh registry lists them.
    if (listed && (agent || codex || mock)) {
      harnesses = std::make_shared<harness::HarnessRegistry>();
      if (agent) list(doc::HarnessKind::Mock, agent);
      else if (mock) list(doc::HarnessKind::Mock, mock);
      if (codex) list(doc::HarnessKind::Codex, codex);
    }
    make_sessions(timings);
    commands = ChatCommands::create(
        {.host = host, .sessions = sessions, .turns = sessions::TurnPreparation::create({.host = host, .sessions = sessions})});
    port->serve({.commands = commands, .probe = probed ? sessions::queue_probe(sessions) : nullptr});
  }
  // Wired, with the session runtime's probe on the host's port as the
  // engine serves it (the queue's delivery and the drain read it).
  void wire_probed(sessions::SessionTimings timings = {}) { wire(true, timings, true); }
  // A message typed into the chat's queue; its id.
  std::string queue_typed(std::string chat, std::string text) {
    auto queued = finish(dochost::queue_message(host, {.chat_id = std::move(chat), .request = {.prompt = std::move(text)}}));
    EXPECT_TRUE(queued) << queued.error().message();
    return queued ? queued->id : std::string();
  }
  std::vector<std::string> queue_ids(std::string_view chat) {
    std::vector<std::string> ids;
    for (const auto& e : open(chat)->doc->read_queue()) ids.push_back(e.id);
    return ids;
  }
  // An agent's "Ship it now?" question (req-1, q1), still unanswered in
  // the chat.
  bool append_asked(std::string_view chat) {
    doc::SessionMessageEntry asked;
    asked.id = "msg-q";
    asked.role = doc::MessageRole::Assistant;
    asked.device_id = "dev-A";
    asked.status = doc::MessageStatus::Complete;
    asked.parts.push_back(doc::part::Input{"p1", "req-1", {question("q1", "Ship it now?")}, false});
    return static_cast<bool>(open(chat)->doc->append_message(asked));
  }
};

TEST_F(HandlerTest, ARunBecomesAMockTurnInTheChat) {
  use_mock();
  wire();
  append("c1", {run("cmd-1", "Explain the pipeline", "msg-1")});
  EXPECT_EQ(outcome_of("c1", "cmd-1"), "applied");
  EXPECT_THAT(transcript("c1"),
              ElementsAre("user:complete:text=Explain the pipeline", "assistant:complete:text,tool,tool,text"));
  EXPECT_EQ(messages("c1").front().id, "msg-1");
  EXPECT_EQ(status("c1"), SessionStatus::Idle);

  append("c1", {run("cmd-2", "/error it broke", "msg-2")});
  EXPECT_EQ(outcome_of("c1", "cmd-2"), "applied");
  EXPECT_EQ(transcript("c1").back(), "assistant:complete:error=it broke");
  EXPECT_EQ(status("c1"), SessionStatus::Errored);
}

TEST_F(HandlerTest, ASteerReachesTheRunningTurnOrStartsOne) {
  use_session_mock();
  wire();
  append("c1", {run("cmd-1", "/hold", "msg-1")});
  ASSERT_TRUE(sessions->is_turn_running("c1"));
  append("c1", {steer("cmd-2", "go left", "msg-2")});
  EXPECT_EQ(outcome_of("c1", "cmd-2"), "applied");
  EXPECT_THAT(transcript("c1"), ElementsAre("user:complete:text=/hold", "assistant:complete:text=holding",
                                            "user:complete:text=go left", "assistant:complete:text=steered: go left"));

  // The parked runtime takes the next steer as its turn.
  append("c1", {steer("cmd-3", "and right", "msg-3")});
  EXPECT_EQ(outcome_of("c1", "cmd-3"), "applied");
  EXPECT_EQ(transcript("c1").at(4), "user:complete:text=and right");
}

// An agent the registry does not describe might not take input mid-turn:
// the steer waits for the turn's end.
TEST_F(HandlerTest, ASteerForAnUndescribedAgentIsHeldUntilTheTurnEnds) {
  use_session_mock();
  wire(false);
  append("c1", {run("cmd-1", "/hold", "msg-1")});
  append("c1", {steer("cmd-3", "go left", "msg-2"), steer("cmd-2", "   ", "msg-blank")});
  // A blank steer is never held: it goes straight to the turn.
  EXPECT_EQ(outcome_of("c1", "cmd-2"), "applied");
  EXPECT_EQ(outcome_of("c1", "cmd-3"), std::string("applied: ") + std::string(resolution::held));
  EXPECT_THAT(queue_ids("c1"), ElementsAre("msg-2"));
  EXPECT_FALSE(open("c1")->queue_paused.load());
}

TEST_F(HandlerTest, ASteerAfterTheRuntimeEndedStartsANewTurn) {
  use_mock();
  wire();
  append("c1", {run("cmd-1", "first", "msg-1")});
  ASSERT_FALSE(sessions->has_runtime("c1"));
  append("c1", {steer("cmd-2", "second", "msg-2")});
  EXPECT_EQ(outcome_of("c1", "cmd-2"), std::string("applied: ") + std::string(resolution::queued_as_new_turn));
  EXPECT_THAT(transcript("c1"), ElementsAre("user:complete:text=first", "assistant:complete:text,tool,tool,text",
                                            "user:complete:text=second", "assistant:complete:text,tool,tool,text"));
}

TEST_F(HandlerTest, ASteerWithoutAnyRunIsRejected) {
  use_session_mock();
  wire();
  append("c1", {steer("cmd-1", "hello", "msg-1")});
  EXPECT_EQ(outcome_of("c1", "cmd-1"), std::string("rejected: ") + std::string(resolution::no_prior_run));
}

TEST_F(HandlerTest, AStopEndsTheRunningTurn) {
  use_session_mock();
  wire();
  append("c1", {run("cmd-1", "/hold", "msg-1")});
  ASSERT_TRUE(sessions->is_turn_running("c1"));
  append("c1", {stop("stop-1")});
  advance(2s);
  EXPECT_EQ(outcome_of("c1", "stop-1"), "applied");
  EXPECT_FALSE(sessions->is_turn_running("c1"));
  EXPECT_FALSE(sessions->has_runtime("c1"));
  EXPECT_EQ(transcript("c1").back(), "assistant:aborted:text=holding");
  EXPECT_TRUE(open("c1")->queue_paused.load());
  // A later prompt runs normally again.
  append("c1", {run("cmd-2", "again", "msg-2")});
  EXPECT_EQ(outcome_of("c1", "cmd-2"), "applied");
  EXPECT_FALSE(open("c1")->queue_paused.load());
}

// A Stop that comes while a run's turn is still starting ends that turn as
// it ends a running one, and the run coming back afterwards does not undo
// the Stop's pause of the queue.
TEST_F(HandlerTest, AStopWhileARunsTurnStartsEndsThatTurn) {
  use_session_mock();
  wire_probed({.test_pause_after_user_message = 17s});
  append("c1", {run("cmd-1", "/hold", "msg-1")});
  const auto later = queue_typed("c1", "later");
  ASSERT_TRUE(sessions->turn_starting("c1"));
  ASSERT_FALSE(sessions->is_turn_running("c1"));

  // The Stop gives the earlier run its 15 s, then acts while the turn is
  // still on its way.
  append("c1", {stop("stop-1")});
  advance(15s);
  ASSERT_EQ(outcome_of("c1", "stop-1"), "pending");
  advance(2s);
  EXPECT_EQ(outcome_of("c1", "stop-1"), "applied");
  EXPECT_EQ(outcome_of("c1", "cmd-1"), "applied");
  EXPECT_FALSE(sessions->is_turn_running("c1"));
  EXPECT_FALSE(sessions->has_runtime("c1"));
  EXPECT_EQ(outcome("c1"), sessions::TurnOutcomeStatus::Interrupted);
  EXPECT_THAT(transcript("c1"), ElementsAre("user:complete:text=/hold", "assistant:aborted:"));
  EXPECT_EQ(agent->runs, 0);
  // The queue waits for the user, as after the Stop of a running turn.
  EXPECT_TRUE(open("c1")->queue_paused.load());
  EXPECT_THAT(queue_ids("c1"), ElementsAre(later));
}

// A prompt listed before a Stop that takes longer than the Stop's wait for
// it is carried out after the Stop acted: it is cancelled, and the queue
// the Stop paused stays paused, so the next message does not start a turn.
TEST_F(HandlerTest, APromptCarriedOutAfterTheStopLeavesTheQueuePaused) {
  use_session_mock();
  wire_probed({.test_pause_before_user_message = 5s});
  append("c1", {run("cmd-1", "/hold", "msg-1")});
  advance(5s);
  ASSERT_TRUE(sessions->is_turn_running("c1"));
  const auto later = queue_typed("c1", "later");

  append("c1", {run("cmd-2", "more", "msg-2")});
  append("c1", {stop("stop-1")});
  advance(2s);
  EXPECT_EQ(outcome_of("c1", "stop-1"), "applied");
  EXPECT_EQ(outcome_of("c1", "cmd-2"), "pending");
  advance(3s);
  EXPECT_EQ(outcome_of("c1", "cmd-2"), "applied");
  EXPECT_THAT(transcript("c1"), ElementsAre("user:complete:text=/hold", "assistant:aborted:text=holding",
                                            "user:complete:text=more"));
  EXPECT_FALSE(sessions->is_turn_running("c1"));
  EXPECT_EQ(agent->runs, 1);
  EXPECT_TRUE(open("c1")->queue_paused.load());
  EXPECT_THAT(queue_ids("c1"), ElementsAre(later));
}

// A Stop is based on the chat's last message when it is issued. Messages
// of the same turn written before the host takes it (the turn's reply
// begun, a message steered into the turn) leave it that turn's Stop: it
// acts, and the turn ends interrupted.
TEST_F(HandlerTest, AStopBasedOnAMessageOfTheRunningTurnStopsIt) {
  // The mock agent's slow turn, which leaves a steered message for later.
  mock = std::make_shared<harness::MockHarness>(
      harness::mock::base_script(), env::Environment::from({{"TESSARIN_MOCK_DELAY_MS", "1000"}}), clock);
  wire_probed();
  struct Case {
    const char* chat;
    std::size_t basis;  // the message the Stop is based on
    bool steered;       // a message is steered into the turn after it
  };
  for (const auto& c : {Case{"c1", 0, false}, Case{"c2", 1, true}}) {
    SCOPED_TRACE(c.chat);
    const std::string chat = c.chat;
    append(chat, {run(chat + "-run", "Explain the pipeline", chat + "-msg-1")});
    ASSERT_TRUE(sessions->is_turn_running(chat));
    auto stop_entry = stop(chat + "-stop");
    stop_entry.based_on = doc::CommandBasedOn{messages(chat).at(c.basis).id, std::nullopt};
    if (c.steered) {
      append(chat, {steer(chat + "-steer", "also this", chat + "-msg-2")});
      ASSERT_EQ(outcome_of(chat, chat + "-steer"), "applied");
    }
    append(chat, {stop_entry});
    advance(100ms);
    EXPECT_EQ(outcome_of(chat, chat + "-stop"), "applied");
    EXPECT_FALSE(sessions->is_turn_running(c.chat));
    EXPECT_EQ(outcome(c.chat), sessions::TurnOutcomeStatus::Interrupted);
    auto list = transcript(c.chat);
    ASSERT_GE(list.size(), 2u);
    EXPECT_TRUE(list.at(1).starts_with("assistant:aborted:")) << list.at(1);
  }
}

// A Stop based on an earlier turn's message does not stop a later turn.
TEST_F(HandlerTest, AStopBasedOnAnEarlierTurnIsSuperseded) {
  use_session_mock();
  wire_probed();
  append("c1", {run("cmd-1", "first", "msg-1")});
  ASSERT_FALSE(sessions->is_turn_running("c1"));
  const auto earlier = messages("c1").back().id;
  append("c1", {run("cmd-2", "/hold", "msg-2")});
  ASSERT_TRUE(sessions->is_turn_running("c1"));
  auto stop_entry = stop("stop-1");
  stop_entry.based_on = doc::CommandBasedOn{earlier, std::nullopt};
  append("c1", {stop_entry});
  advance(100ms);
  EXPECT_EQ(outcome_of("c1", "stop-1"), "superseded");
  EXPECT_TRUE(sessions->is_turn_running("c1"));
  EXPECT_EQ(transcript("c1").back(), "assistant:streaming:text=holding");
}

TEST_F(HandlerTest, APromptIssuedBeforeAnActedStopIsCancelled) {
  use_session_mock();
  wire();
  auto chat = open("c1");
  chat->set_last_acted_stop("stop-1");
  // Listed before the Stop that already acted (as a late sync could bring it).
  append("c1", {run("cmd-1", "too late", "msg-1"), stop("stop-1")});
  EXPECT_EQ(outcome_of("c1", "cmd-1"), std::string("applied: ") + std::string(resolution::cancelled_by_stop));
  EXPECT_THAT(transcript("c1"), ElementsAre("user:complete:text=too late"));
  EXPECT_FALSE(sessions->has_runtime("c1"));
}

TEST_F(HandlerTest, APromptForAnotherAgentIsHeldAndAStopGivesItBack) {
  use_session_mock();
  codex = std::make_shared<sessions::testing::SessionMock>(clock, doc::HarnessKind::Codex);
  wire();
  append("c1", {run("cmd-1", "/hold", "msg-1")});
  ASSERT_TRUE(sessions->is_turn_running("c1"));
  append("c1", {run("cmd-2", "for codex", "msg-2", doc::HarnessKind::Codex)});
  EXPECT_EQ(outcome_of("c1", "cmd-2"), std::string("applied: ") + std::string(resolution::held));
  EXPECT_THAT(queue_ids("c1"), ElementsAre("msg-2"));
  {
    auto chat = open("c1");
    std::lock_guard lock(chat->held_runs_mu);
    ASSERT_TRUE(chat->held_run_requests.contains("msg-2"));
    EXPECT_EQ(chat->held_run_requests.at("msg-2").harness, doc::HarnessKind::Codex);
  }
  append("c1", {stop("stop-1")});
  advance(2s);
  EXPECT_EQ(outcome_of("c1", "stop-1"), "applied");
  EXPECT_TRUE(queue_ids("c1").empty());
  EXPECT_TRUE(open("c1")->held_run_requests.empty());
  auto list = transcript("c1");
  EXPECT_EQ(list.back(), "user:complete:text=for codex");
}

TEST_F(HandlerTest, AnAnswerNobodyWaitsForAndNoQuestion) {
  use_session_mock();
  wire();
  append("c1", {command("ans-1", doc::command::RespondInput{"req-1", {{"q1", {"Yes"}}}})});
  EXPECT_EQ(outcome_of("c1", "ans-1"), std::string("rejected: ") + std::string(resolution::no_pending_input));
}

TEST_F(HandlerTest, AnOrphanedQuestionIsAnsweredAsANewTurn) {
  use_session_mock();
  wire();
  append("c1", {run("cmd-1", "first", "msg-1")});
  ASSERT_TRUE(append_asked("c1"));
  append("c1", {command("ans-1", doc::command::RespondInput{"req-1", {{"q1", {"Yes"}}}})});
  EXPECT_EQ(outcome_of("c1", "ans-1"), std::string("applied: ") + std::string(resolution::answered_as_new_turn));
  auto list = messages("c1");
  const auto& input = std::get<doc::part::Input>(list.at(2).parts.at(0));
  EXPECT_TRUE(input.resolved);
  EXPECT_EQ(sessions::message_text(list, list.at(3).id), "Answering your earlier question:\nShip it now? — Yes");
}

// An answer an agent queued, from this device or another, is judged where
// the question lives: never in the agent's own chat, and only to a
// question an agent here waits on (an orphaned one no agent may answer).
// Each is settled as refused; the person's answer still goes through.
TEST_F(HandlerTest, AnAgentsAnswerIsJudgedByTheHostingEngine) {
  use_session_mock();
  wire();
  append("c1", {run("cmd-1", "first", "msg-1")});
  ASSERT_TRUE(append_asked("c1"));
  auto from_agent = [&](std::string id, std::string agent_chat) {
    auto entry = command(std::move(id), doc::command::RespondInput{"req-1", {{"q1", {"Yes"}}}});
    entry.agent = doc::AgentOrigin{"dev-B", std::move(agent_chat)};
    return entry;
  };
  append("c1", {from_agent("ans-own", "c1")});
  EXPECT_EQ(outcome_of("c1", "ans-own"), "rejected: " + api::own_chat_input_text());
  append("c1", {from_agent("ans-other", "c-on-b")});
  EXPECT_EQ(outcome_of("c1", "ans-other"), "rejected: " + api::approval_input_text());
  EXPECT_FALSE(std::get<doc::part::Input>(messages("c1").at(2).parts.at(0)).resolved);

  append("c1", {command("ans-person", doc::command::RespondInput{"req-1", {{"q1", {"Yes"}}}})});
  EXPECT_EQ(outcome_of("c1", "ans-person"), std::string("applied: ") + std::string(resolution::answered_as_new_turn));
}

TEST(HeldSendPieces, AnswerTextAndPromptIds) {
  std::vector<doc::UserInputQuestion> questions{question("q1", "  Which one?  "), question("q2", "   ")};
  EXPECT_EQ(input_answer_text(questions, {{"q1", {"A", "B"}}, {"q2", {"C"}}, {"q9", {"D"}}}),
            "Answering your earlier question:\nWhich one? — A, B\nC\nD");
  std::vector<doc::SessionCommandEntry> list{
      entry("s1", doc::command::Steer{"x", std::nullopt}), entry("r1", doc::command::Run{{}, "m1"}),
      entry("r2", doc::command::Run{{}, "m2"}, doc::CommandStatus::Applied), entry("i1", doc::command::Interrupt{})};
  EXPECT_THAT(pending_prompt_ids(list), ElementsAre("s1", "m1"));
}

TEST_F(HandlerTest, HeldSteersStayAheadOfQueuedMessagesInOrder) {
  use_session_mock();
  wire();
  auto chat = open("c1");
  doc::QueuedMessageEntry typed;
  typed.id = "typed";
  typed.request.prompt = "later";
  ASSERT_TRUE(chat->doc->append_queued_message(typed));
  ASSERT_TRUE(sessions::hold_send(*host, *chat, {"s1", "one", clock.wall_ms(), true, std::nullopt}));
  ASSERT_TRUE(sessions::hold_send(*host, *chat, {"s2", "two", clock.wall_ms(), true, std::nullopt}));
  // Holding an id already queued changes nothing.
  ASSERT_TRUE(sessions::hold_send(*host, *chat, {"s2", "again", clock.wall_ms(), true, std::nullopt}));
  EXPECT_THAT(queue_ids("c1"), ElementsAre("s1", "s2", "typed"));
  // s1 was delivered meanwhile: the next held steer goes to the front again.
  ASSERT_TRUE(chat->doc->take_queued_message("s1"));
  ASSERT_TRUE(sessions::hold_send(*host, *chat, {"s3", "three", clock.wall_ms(), true, std::nullopt}));
  EXPECT_THAT(queue_ids("c1"), ElementsAre("s2", "s3", "typed"));
}

}  // namespace
}  // namespace tessarin::engine::commands::testing

namespace tessarin::engine::commands::testing {
namespace {

// The road of a typed message: the queue sends it as a run command, the
// drain carries that out, and the agent's reply lands in the chat; the
// next message goes the same way once the turn is over.
TEST_F(HandlerTest, AQueuedMessageBecomesATurnThroughTheDrain) {
  use_mock();
  wire_probed();
  // The first run names the agent; later messages take the chat's last run.
  append("c1", {run("cmd-1", "first", "msg-1")});
  auto queued = finish(dochost::queue_message(host, {.chat_id = "c1", .request = {.prompt = "second"}}));
  ASSERT_TRUE(queued) << queued.error().message();
  settle();
  auto list = transcript("c1");
  ASSERT_EQ(list.size(), 4u) << ::testing::PrintToString(list);
  EXPECT_EQ(list.at(2), "user:complete:text=second");
  EXPECT_EQ(list.at(3), "assistant:complete:text,tool,tool,text");
  EXPECT_TRUE(open("c1")->doc->read_queue().empty());
  auto commands = open("c1")->doc->read_commands();
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->size(), 2u);
  for (const auto& c : *commands) EXPECT_EQ(c.status, doc::CommandStatus::Applied) << c.id;
}

}  // namespace
}  // namespace tessarin::engine::commands::testing
