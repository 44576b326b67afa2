// The Pi session task against the scripted fake Pi: a whole turn, steering
// a running turn, an interrupt, Pi dying mid-turn, a confirm dialog put to
// the user, a state reply that never comes, and the record it leaves.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "harness/pi/pi_process_fixture.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "harness/pi/session.hpp"
#include "harness/pi/session_records.hpp"
#include "support/log_capture.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::RecordingSink;

// Runs session_task against a scripted fake Pi process and checks both sides of it: the events it
// sends out and the command lines that reached Pi. The fixture's start launches the fake in a
// named mode, wires up the channels and returns a Running with the test's ends of them. A test
// reads events up to a Done, sends more input if it wants another turn, then drops the input
// sender and joins the task. Sessions that fail or are interrupted end by themselves, so those
// tests only join. What Pi received is read with written() after the run is over.
struct Running {
  rt::Sender<SessionInput> inputs;
  rt::CancellationToken interrupt;
  rt::Receiver<doc::AgentEvent> events;
  rt::JoinHandle<void> task;
};

class PiSessionTest : public testing::FakePi {
protected:
  // Shared with the session through the sink: the session puts its questions here, and the test
  // answers them from the same object.
  std::shared_ptr<RecordingSink> questions = std::make_shared<RecordingSink>();
  std::filesystem::path sessions = dir / "agent/tessarin-sessions";

  // The mode selects the fake's script, and timings let a test shorten a limit it wants to see run
  // out.
  rt::Awaitable<Running> start(std::string mode, std::string prompt = "hello",
                               PiSessionTimings timings = PiSessionTimings{}) {
    auto started = co_await spawn_rpc(settings(), launch(std::move(mode)));
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    // Room for 64 events lets the session go on while a test is not reading, as in the confirm
    // test, which waits for the question first.
    auto events = rt::channel<doc::AgentEvent>(64);
    rt::CancellationToken interrupt;
    EventSink sink;
    sink.input = questions;
    sink.commands = std::move(inputs.receiver);
    sink.cancel = interrupt;
    SessionStart config;
    config.prompt = std::move(prompt);
    config.cwd = (dir / "repo").string();
    // The token in this list is a separate one that no test cancels; the user's interrupt travels
    // in the sink.
    PiSessionHandOver hand_over{std::move(*started), sessions, config, timings, std::move(sink),
                                std::move(events.sender), rt::CancellationToken(), std::nullopt, rt::system_clock()};
    auto task = rt::spawn(co_await boost::asio::this_coro::executor, session_task(std::move(hand_over)));
    // The sink and the Running hold copies of one token, so cancelling it here is seen by the
    // session.
    co_return Running{std::move(inputs.sender), interrupt, std::move(events.receiver), std::move(task)};
  }

  // Skips events up to the reply's first text.
  static rt::Awaitable<void> until_text(Running& r) {
    // The events passed over are consumed, the first text included, so a later until_done starts
    // after them. It also returns when the event channel ends.
    for (;;) {
      auto e = co_await r.events.recv();
      if (!e || std::holds_alternative<doc::event::TextDelta>(*e)) co_return;
    }
  }
  // Queues a user message (a literal: nothing with a destructor goes into
  // the awaited call, see the session's `post`).
  static rt::Awaitable<void> say(Running& r, const char* text) {
    // An input with only text set; the other three fields stay empty.
    SessionInput input{text, {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(input));
    (void)co_await std::move(sending);
  }
  // Closes the input and waits for the task's end.
  static rt::Awaitable<void> close(Running& r) {
    r.inputs = {};
    (void)co_await r.task.join();
  }

  // Events up to and including the next `done` (or the end).
  static rt::Awaitable<std::vector<doc::AgentEvent>> until_done(Running& r) {
    std::vector<doc::AgentEvent> out;
    while (auto e = co_await r.events.recv()) {
      out.push_back(std::move(*e));
      if (std::holds_alternative<doc::event::Done>(out.back())) break;
    }
    co_return out;
  }
  static std::vector<std::string> types(const std::vector<doc::AgentEvent>& events) {
    std::vector<std::string> out;
    // Uses the "type" member of the event's JSON form, so the expected lists below are the names
    // that go out to clients.
    for (const auto& e : events) out.push_back(json::to_value(e).find("type")->as_string());
    return out;
  }
  static std::string text(const std::vector<doc::AgentEvent>& events) {
    std::string out;
    for (const auto& e : events)
      if (auto* t = std::get_if<doc::event::TextDelta>(&e)) out += t->text;
    return out;
  }
  // Needs a list that ends in Done, as until_done gives unless the session broke off; std::get
  // throws for another last event. The reference points into the list, which must outlive it.
  static const doc::event::Done& done(const std::vector<doc::AgentEvent>& events) {
    return std::get<doc::event::Done>(events.back());
  }
};

TEST_F(PiSessionTest, ATurnRunsFromSetupToDoneAndLeavesARecord) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("turn");
    auto events = co_await until_done(r);
    // The positions used below (1, 4 and 5) rely on this exact order.
    EXPECT_EQ(types(events), (std::vector<std::string>{"availableCommands", "sessionStarted", "textDelta", "textDelta",
                                                       "usage", "contextUsage", "done"}));
    EXPECT_EQ(text(events), "echo: hello");
    const auto& started = std::get<doc::event::SessionStarted>(events[1]);
    EXPECT_EQ(started.session_id, "fake-session");
    EXPECT_EQ(started.model, "fake-model");
    EXPECT_EQ(started.harness, HarnessKind::Pi);
    EXPECT_EQ(std::get<doc::event::Usage>(events[4]), (doc::event::Usage{12, 5}));
    EXPECT_EQ(std::get<doc::event::ContextUsage>(events[5]), (doc::event::ContextUsage{17, 1000}));
    EXPECT_EQ(done(events).status, doc::DoneStatus::Completed);
    EXPECT_EQ(done(events).session_id, "fake-session");
    // Closing the input ends the idle session cleanly.
    r.inputs = {};
    // An empty result means that the session dropped its event sender without sending anything
    // after Done.
    EXPECT_FALSE(co_await r.events.recv());
    (void)co_await r.task.join();
  }());
  // After a completed turn the record holds just the id and the file, with no emptyState member.
  auto record = read_json_file(session_record_path(sessions, "fake-session"));
  EXPECT_EQ(json::write(record), R"({"sessionId":"fake-session","sessionFile":")" + (dir / "pi-sessions").string() +
                                     R"(/fake-session.jsonl"})");
  // Nothing is asked of Pi that it would keep in the user's own settings.
  const auto lines = written();
  ASSERT_GE(lines.size(), 3U);
  // The ids count the commands sent, so 1 to 3 in a row show that nothing else was sent before the
  // prompt. A prompt that starts a turn carries "followUp"; one sent into a running turn carries
  // "steer".
  EXPECT_EQ(lines[0], R"({"type":"get_commands","id":"tessarin-1"})");
  EXPECT_EQ(lines[1], R"({"type":"get_state","id":"tessarin-2"})");
  EXPECT_EQ(lines[2], R"({"type":"prompt","message":"hello","images":[],"streamingBehavior":"followUp","id":"tessarin-3"})");
}

TEST_F(PiSessionTest, AMessageBetweenTurnsStartsANewTurn) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("turn");
    (void)co_await until_done(r);
    co_await say(r, "again");
    // Reading goes on where the first turn stopped. Commands and session start are announced once
    // per session, so this list begins with the reply's text.
    auto second = co_await until_done(r);
    EXPECT_EQ(text(second), "echo: again");
    EXPECT_EQ(done(second).status, doc::DoneStatus::Completed);
    // The message started its own turn: nothing is steered.
    EXPECT_EQ(types(second), (std::vector<std::string>{"textDelta", "textDelta", "usage", "contextUsage", "done"}));
    r.inputs = {};
    (void)co_await r.task.join();
  }());
}

TEST_F(PiSessionTest, AMessageDuringATurnIsSteeredIn) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("steer");
    // The first text proves that the turn is running. Sent earlier or after Done, the message
    // could take another path than steering.
    co_await until_text(r);
    co_await say(r, "also this");
    auto events = co_await until_done(r);
    // The first text was consumed by until_text, so the list opens with the steered notice.
    EXPECT_EQ(types(events), (std::vector<std::string>{"steered", "textDelta", "textDelta", "usage", "contextUsage",
                                                       "done"}));
    EXPECT_EQ(text(events), "echo: steered: also this");
    EXPECT_EQ(done(events).status, doc::DoneStatus::Completed);
    r.inputs = {};
    (void)co_await r.task.join();
  }());
  std::size_t steers = 0;
  for (const auto& line : written())
    steers += line.find(R"("message":"also this","images":[],"streamingBehavior":"steer")") != std::string::npos;
  EXPECT_EQ(steers, 1U);
}

TEST_F(PiSessionTest, SettlingWithASteerListedButNeverDeliveredEndsTheSession) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("drop-steer");
    co_await until_text(r);
    co_await say(r, "lost");
    auto events = co_await until_done(r);
    // Pi took the steer but settled without delivering it, so the turn must not pass for
    // completed. The input is left open here: the session has to end by itself for the join to
    // return.
    EXPECT_EQ(done(events).status, doc::DoneStatus::Errored);
    EXPECT_EQ(done(events).error, "harness protocol error: Pi settled with unconsumed steering messages");
    (void)co_await r.task.join();
  }());
}

TEST_F(PiSessionTest, AnIdlePiWithMessagesQueuedIsPolledThenSettledAfterTheGrace) {
  auto& logs = test::LogCapture::instance();
  logs.clear();
  std::size_t state_queries = 0;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    PiSessionTimings quick;
    // Shortens the wait to one second; the same value shows up as "1s" in the warning checked
    // below.
    quick.idle_grace = std::chrono::seconds(1);
    auto r = co_await start("queued", "hello", quick);
    auto events = co_await until_done(r);
    // Running out of the grace is not a failure: the turn completes and only the log tells of it.
    EXPECT_EQ(done(events).status, doc::DoneStatus::Completed);
    r.inputs = {};
    (void)co_await r.task.join();
  }());
  // Matched by the start of the line, because the id that follows differs for each query.
  for (const auto& line : written()) state_queries += line.starts_with(R"({"type":"get_state")");
  // One at start-up, one at settle, then at most one every 250 ms for the
  // grace (fewer on a slow machine, never none).
  EXPECT_GE(state_queries, 3U);
  // One second at 250 ms gives up to 4 polls, 6 queries with the two fixed ones; the limit leaves
  // room for two more.
  EXPECT_LE(state_queries, 8U);
  const auto warned = logs.lines_with("Pi stayed idle with input queued for 1s; settling the turn");
  ASSERT_EQ(warned.size(), 1U);
  // The warning also names how many messages were still waiting.
  EXPECT_NE(warned[0].find("queued=2"), std::string::npos) << warned[0];
}

TEST_F(PiSessionTest, ASlashCommandGoesToPiAsItsCommand) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("turn");
    (void)co_await until_done(r);
    // The text is not sent on as a prompt: "/session" becomes a get_session_stats command. It
    // still produces a turn of its own, with a fixed reply text and a Done.
    co_await say(r, "/session");
    auto events = co_await until_done(r);
    EXPECT_EQ(text(events), "Pi command completed.");
    EXPECT_EQ(done(events).status, doc::DoneStatus::Completed);
    r.inputs = {};
    (void)co_await r.task.join();
  }());
  std::size_t stats = 0;
  for (const auto& line : written()) stats += line.starts_with(R"({"type":"get_session_stats","id":)");
  EXPECT_EQ(stats, 1U);
}

TEST_F(PiSessionTest, AnInterruptClearsTheQueueThenAborts) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("hang");
    // Wait until the prompt is with Pi.
    for (;;) {
      // The session start event serves as the sign that Pi has the prompt. In this mode no reply
      // can be waited for, so until_text would not do.
      auto e = co_await r.events.recv();
      if (!e || std::holds_alternative<doc::event::SessionStarted>(*e)) break;
    }
    r.interrupt.cancel();
    auto events = co_await until_done(r);
    EXPECT_EQ(done(events).status, doc::DoneStatus::Interrupted);
    (void)co_await r.task.join();
  }());
  // The lines are read only after the join, when the session has nothing more to send.
  const auto lines = written();
  auto clear = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with(R"({"type":"clear_queue")"); });
  ASSERT_NE(clear, lines.end());
  // Checked before clear[1] is read, which is the line right after clear_queue. The abort must
  // follow at once, with no other command in between.
  ASSERT_NE(clear + 1, lines.end());
  EXPECT_TRUE(clear[1].starts_with(R"({"type":"abort")")) << clear[1];
}

TEST_F(PiSessionTest, PiDyingMidTurnEndsItErroredWithItsExitAndStderr) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("exit");
    auto events = co_await until_done(r);
    EXPECT_EQ(done(events).status, doc::DoneStatus::Errored);
    // The message joins the exit code with the text Pi left on its standard error, so the reason
    // for the loss reaches the user.
    EXPECT_EQ(done(events).error, "Pi exited unexpectedly (exit code 3): fake pi: provider connection lost");
    (void)co_await r.task.join();
  }());
}

TEST_F(PiSessionTest, AConfirmDialogIsPutToTheUserAndAnsweredOnce) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto r = co_await start("confirm");
    // The sink gives no signal when a question arrives, so the test looks every 10 ms, for about 5
    // seconds at most.
    for (int i = 0; i < 500 && questions->asked.empty(); ++i)
      co_await rt::sleep(rt::system_clock(), std::chrono::milliseconds(10));
    EXPECT_EQ(questions->asked.size(), 1U);
    // Without a question there is nothing to answer, and waiting for the turn's end could hang the
    // test.
    if (questions->asked.empty()) co_return;
    // The dialog's title and its message are put into one question, separated by a newline.
    EXPECT_EQ(questions->asked[0].question.question, "Run bash?\nls");
    questions->answer(0, {"Yes"});
    auto events = co_await until_done(r);
    // The fake adds "(confirmed)" to its reply, which shows that the answer "Yes" reached it as a
    // confirmation.
    EXPECT_EQ(text(events), "echo: hello (confirmed)");
    r.inputs = {};
    (void)co_await r.task.join();
  }());
  std::size_t replies = 0;
  for (const auto& line : written())
    if (line.find("extension_ui_response") != std::string::npos) {
      // Each reply is counted as well as compared, so a second answer to the same dialog would
      // fail the test even if it were identical.
      ++replies;
      EXPECT_EQ(line, R"({"type":"extension_ui_response","id":"dialog-1","confirmed":true})");
    }
  EXPECT_EQ(replies, 1U);
}

TEST_F(PiSessionTest, AStateReplyThatNeverComesEndsTheSession) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    PiSessionTimings quick;
    // Cut to one second so that the test need not wait for the default limit; the error text
    // quotes the value in force.
    quick.state_reply_limit = std::chrono::seconds(1);
    auto r = co_await start("slow-state", "hello", quick);
    auto events = co_await until_done(r);
    EXPECT_EQ(done(events).status, doc::DoneStatus::Errored);
    // The missing reply ends the whole session, not only the turn, so the join below returns
    // without the input being closed.
    EXPECT_EQ(done(events).error, "harness protocol error: Pi did not answer a state query within 1s");
    (void)co_await r.task.join();
  }());
}

TEST(PiSessionChoices, ThinkingLevelsAndModels) {
  // One row: the requested level, the pi_thinking option, the levels Pi offers as JSON, and the
  // level expected to be picked.
  struct Level {
    std::optional<ReasoningLevel> reasoning;
    std::optional<std::string> option;
    std::string offered;
    std::optional<std::string> picked;
  };
  // Ultra is not offered, so the choice falls to the strongest level below it, high. Minimal has
  // nothing at or below it in low and medium, and the level is not raised, so none is picked. The
  // option "off" wins over Medium. The 5 beside xhigh is passed over as no string, and an offer
  // that is no list gives no level.
  const std::vector<Level> levels = {
      {ReasoningLevel::Ultra, std::nullopt, R"(["off","low","high"])", "high"},
      {ReasoningLevel::Minimal, std::nullopt, R"(["low","medium"])", std::nullopt},
      {ReasoningLevel::Medium, "off", R"(["off","medium"])", "off"},
      {ReasoningLevel::Xhigh, std::nullopt, R"(["xhigh",5])", "xhigh"},
      {std::nullopt, "off", R"("nope")", std::nullopt},
  };
  for (const auto& l : levels) {
    SessionStart start;
    start.reasoning = l.reasoning;
    if (l.option) start.model_options["pi_thinking"] = json::Value(*l.option);
    // True for each row, also where nothing is picked: it tells whether a level was asked for, not
    // whether Pi has it.
    EXPECT_TRUE(thinking_is_explicit(start));
    EXPECT_EQ(pick_thinking_level(start, testing::parse(l.offered)), l.picked) << l.offered;
  }
  SessionStart plain;
  EXPECT_FALSE(thinking_is_explicit(plain));
  // The value "auto" counts as no choice, the same as leaving the option out.
  plain.model_options["pi_thinking"] = json::Value("auto");
  EXPECT_FALSE(thinking_is_explicit(plain));

  const auto models = testing::parse(
      R"({"models":[{"provider":"a","id":"m"},{"provider":"b","id":"m"},{"provider":"c","id":"solo"}]})");
  // With a provider in the name, both parts must match, so "b/m" finds the second m. A bare id
  // such as "solo" is enough when only one provider has it.
  EXPECT_EQ(json::write(*pick_model(models, "b/m")), R"({"provider":"b","id":"m"})");
  EXPECT_EQ(json::write(*pick_model(models, "solo")), R"({"provider":"c","id":"solo"})");
  // Two providers offer m, so the bare id is refused rather than settled by list order. It gives
  // the same error as a model that does not exist.
  EXPECT_EQ(pick_model(models, "m").error().text(), "harness protocol error: Pi model is not available: m");
  EXPECT_EQ(pick_model(models, "x/y").error().text(), "harness protocol error: Pi model is not available: x/y");
  // A reply with no models list gets its own error, which sets a malformed answer apart from an
  // unknown model.
  EXPECT_EQ(pick_model(testing::parse("{}"), "m").error().text(), "harness protocol error: Pi returned no models");
}

}  // namespace
}  // namespace tessarin::harness::pi
