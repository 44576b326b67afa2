// The real Codex program through the adapter, offline: `codex app-server`
// talks to a fake Responses API on loopback named by its CODEX_HOME. Skips
// when the pinned Codex is not installed in the build folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "harness/codex/fake_responses.hpp"
#include "support/proc_table.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness {
namespace {

namespace ev = doc::event;
using testing::FakeResponses;
using namespace std::chrono_literals;

// Runs the installed Codex CLI through CodexHarness and checks both the events it yields and what
// its commands leave on disk. Each test first queues the model's replies on the fake server, then
// starts a session whose sink carries the answers to approval questions, the channel of further
// messages and the means to stop. A coroutine reads the event stream, and the checks follow once
// it has finished. The session stays open as long as the sender of its command channel lives, so
// each test must drop that sender for the stream to end.
std::filesystem::path codex_program() { return std::filesystem::path(TESSARIN_CODEX_AGENT_DIR) / "node_modules/.bin/codex"; }

// Answers every question with its first option and keeps the questions.
class Answerer final : public UserInputRequester {
public:
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    // The answer is sent before the receiver is returned, so it already waits in the channel when
    // the caller comes to read it.
    auto [tx, rx] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    std::vector<doc::UserInputAnswer> answers;
    // Each answer carries the id of its question. A question without options gets an empty list,
    // as front() on an empty vector is undefined.
    for (const auto& q : questions)
      answers.push_back({q.id, q.options.empty() ? std::vector<std::string>{} : std::vector<std::string>{q.options.front()}});
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer goes out, so whoever has the answer can rely on the question
      // being in the list.
      asked.insert(asked.end(), questions.begin(), questions.end());
    }
    tx.send(std::move(answers));
    return std::move(rx);
  }
  // Guards `asked` while the session runs. The tests read the list without it, but only after the
  // run has returned.
  std::mutex mutex;
  std::vector<doc::UserInputQuestion> asked;
};

// GoogleTest builds a new fixture for each test, so every test gets its own folder, fake server
// and queue of replies.
class RealCodex : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come first: without the program nothing below is of use, and the test is skipped.
    NEED_INSTALLED(test::missing_file(codex_program(), "the pinned Codex CLI"));
    work = dir.path() / "work";
    std::filesystem::create_directories(work);
    auto home = dir.path() / "home";
    auto codex_home = home / ".codex";
    // The provider's address holds the port the fake server got, so the file can't be written
    // before the server exists. Retries are 0 so that a failed request shows up at once and does
    // not use up a reply queued for a later one.
    dir.write("home/.codex/config.toml",
              "model = \"test-model\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n"
              "[model_providers.fake]\nname = \"fake\"\nbase_url = \"http://127.0.0.1:" +
                  std::to_string(fake.port()) +
                  "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n");
    start.prompt = "make the file";
    start.cwd = work.string();
    // Both folders lie inside the temporary one, which keeps the settings and sessions of whoever
    // runs the tests out of it.
    start.env = {{"HOME", home.string()}, {"CODEX_HOME", codex_home.string()}};
    // Full access lets an approved `touch` write into the work folder without a sandbox on the
    // test machine.
    start.sandbox = SandboxMode::DangerFullAccess;
    // Approval must stay on, because the tests count or refuse the questions it leads to.
    start.auto_approve = false;
  }

  testing::TempDir dir;
  FakeResponses fake;
  std::filesystem::path work;
  SessionStart start;
};

// Reads events until the first `done`, then lets the session end.
rt::Awaitable<std::vector<AgentEvent>> first_turn(EventStream& stream, std::optional<rt::Sender<SessionInput>>& commands,
                                                  std::optional<rt::CancellationToken> stop_after_tool = std::nullopt) {
  std::vector<AgentEvent> events;
  for (;;) {
    auto next = stream.next();
    auto event = co_await std::move(next);
    // An empty event means that the stream has ended, the only way out of this loop.
    if (!event) break;
    events.push_back(*event);
    // Cancels as soon as a tool call is seen, which is while its command is still going.
    if (stop_after_tool && std::holds_alternative<ev::ToolCall>(*event)) stop_after_tool->cancel();
    // Dropping the sender tells the session that no more messages come. Reading goes on to the end
    // of the stream, so a last event of `done` also proves that nothing followed it.
    if (std::holds_alternative<ev::Done>(*event)) commands.reset();
  }
  co_return events;
}

TEST_F(RealCodex, TurnWithReasoningApprovedCommandAndText) {
  // The first reply ends with a command call, so Codex runs it and asks the model again with the
  // output.
  fake.push({FakeResponses::created(), FakeResponses::item_added(FakeResponses::reasoning("rs_1", "")),
             FakeResponses::reasoning_delta("rs_1", "Thinking it over"),
             FakeResponses::item_done(FakeResponses::reasoning("rs_1", "Thinking it over")),
             FakeResponses::item_done(FakeResponses::exec_call("call_1", "touch approved.txt")),
             FakeResponses::completed()});
  // The second reply answers that request. The text arrives in two deltas and once more as a whole
  // message.
  fake.push({FakeResponses::created(), FakeResponses::text_delta("msg_1", "All "),
             FakeResponses::text_delta("msg_1", "done."), FakeResponses::item_done(FakeResponses::message("msg_1", "All done.")),
             FakeResponses::completed(20, 7)});
  auto answerer = std::make_shared<Answerer>();
  auto events = testing::run([&]() -> rt::Awaitable<std::vector<AgentEvent>> {
    auto channel = rt::channel<SessionInput>(8);
    // Held in an optional so that first_turn can drop the sender through its reference.
    std::optional<rt::Sender<SessionInput>> commands(std::move(channel.sender));
    EventSink sink;
    sink.input = answerer;
    sink.commands = std::move(channel.receiver);
    CodexHarness codex(codex_program(), testing::process_env(), rt::system_clock());
    auto running = codex.run(start, std::move(sink));
    auto stream = co_await std::move(running);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().text());
    // The ASSERT macros contain a plain `return`, which a coroutine does not allow. An empty list
    // goes back instead, and the check after the run stops the test.
    if (!stream) co_return std::vector<AgentEvent>{};
    auto reading = first_turn(**stream, commands);
    co_return co_await std::move(reading);
  }());

  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ev::SessionStarted>(events.front()));
  EXPECT_EQ(std::get<ev::SessionStarted>(events.front()).harness, HarnessKind::Codex);
  EXPECT_FALSE(std::get<ev::SessionStarted>(events.front()).session_id.empty());
  std::string reasoning, text;
  std::optional<ev::ToolCall> exec;
  std::optional<ev::ToolResult> result;
  for (const auto& e : events) {
    if (const auto* r = std::get_if<ev::ReasoningDelta>(&e)) reasoning += r->text;
    if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
    if (const auto* c = std::get_if<ev::ToolCall>(&e); c && std::holds_alternative<doc::tool::Exec>(c->call)) exec = *c;
    // Matches by id and only once the call has been seen, so a result that came before its call
    // would be missed and fail the test.
    if (const auto* r = std::get_if<ev::ToolResult>(&e); r && exec && r->id == exec->id) result = *r;
  }
  EXPECT_NE(reasoning.find("Thinking it over"), std::string::npos);
  // The finished message does not repeat the streamed text; it adds just the blank line at its
  // end.
  EXPECT_EQ(text, "All done.\n\n");
  ASSERT_TRUE(exec.has_value());
  // Searched for and not compared, as Codex may wrap the command in a shell call.
  EXPECT_NE(std::get<doc::tool::Exec>(exec->call).command.find("touch approved.txt"), std::string::npos);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->is_error);
  EXPECT_TRUE(std::filesystem::exists(work / "approved.txt"));
  // Exactly one question: the command was neither run without asking nor asked about twice.
  ASSERT_EQ(answerer->asked.size(), 1u);
  EXPECT_EQ(answerer->asked.front().header, "Approve command");
  ASSERT_TRUE(std::holds_alternative<ev::Done>(events.back()));
  EXPECT_EQ(std::get<ev::Done>(events.back()).status, doc::DoneStatus::Completed);
  // The command ran only after the approval; the model saw its output.
  auto bodies = fake.bodies();
  // Must stop the test when it fails, since the next line reads the second body.
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("call_1"), std::string::npos);
}

TEST_F(RealCodex, DeclinedCommandDoesNotRun) {
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::exec_call("call_1", "touch refused.txt")),
             FakeResponses::completed()});
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::message("msg_1", "Understood.")),
             FakeResponses::completed()});
  class Decliner final : public UserInputRequester {
  public:
    AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
      auto [tx, rx] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
      std::vector<doc::UserInputAnswer> answers;
      // Answers "No" to whatever is asked, where Answerer would take the first option.
      for (const auto& q : questions) answers.push_back({q.id, {"No"}});
      tx.send(std::move(answers));
      return std::move(rx);
    }
  };
  auto events = testing::run([&]() -> rt::Awaitable<std::vector<AgentEvent>> {
    auto channel = rt::channel<SessionInput>(8);
    std::optional<rt::Sender<SessionInput>> commands(std::move(channel.sender));
    EventSink sink;
    sink.input = std::make_shared<Decliner>();
    sink.commands = std::move(channel.receiver);
    CodexHarness codex(codex_program(), testing::process_env(), rt::system_clock());
    auto running = codex.run(start, std::move(sink));
    auto stream = co_await std::move(running);
    // A failed start shows up as an empty list, which the check after the run catches.
    if (!stream) co_return std::vector<AgentEvent>{};
    auto reading = first_turn(**stream, commands);
    co_return co_await std::move(reading);
  }());
  ASSERT_FALSE(events.empty());
  // The file exists only if the command ran in spite of the refusal.
  EXPECT_FALSE(std::filesystem::exists(work / "refused.txt"));
  // A refusal must not leave the turn hanging: it still ends with `done`, whose status is left
  // open here.
  ASSERT_TRUE(std::holds_alternative<ev::Done>(events.back()));
}

TEST_F(RealCodex, StopInterruptsTheTurnInFlight) {
  // The command sleeps longer than the 25 seconds allowed below, so waiting for it instead of
  // stopping it fails the test.
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::exec_call("call_1", "sleep 30")),
             FakeResponses::completed()});
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::message("msg_1", "late")),
             FakeResponses::completed()},
            std::chrono::milliseconds(2000));
  auto answerer = std::make_shared<Answerer>();
  auto started = std::chrono::steady_clock::now();
  auto events = testing::run([&]() -> rt::Awaitable<std::vector<AgentEvent>> {
    auto channel = rt::channel<SessionInput>(8);
    std::optional<rt::Sender<SessionInput>> commands(std::move(channel.sender));
    // The sink and first_turn both get this token, so cancelling it in the reader reaches the
    // running session.
    rt::CancellationToken stop;
    EventSink sink;
    sink.input = answerer;
    sink.commands = std::move(channel.receiver);
    sink.cancel = stop;
    CodexHarness codex(codex_program(), testing::process_env(), rt::system_clock());
    auto running = codex.run(start, std::move(sink));
    auto stream = co_await std::move(running);
    if (!stream) co_return std::vector<AgentEvent>{};
    auto reading = first_turn(**stream, commands, stop);
    co_return co_await std::move(reading);
  }());
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ev::Done>(events.back()));
  EXPECT_EQ(std::get<ev::Done>(events.back()).status, doc::DoneStatus::Interrupted);
  std::size_t dones = 0;
  for (const auto& e : events) dones += std::holds_alternative<ev::Done>(e) ? 1 : 0;
  // The stop and the end of the turn could each report an end; the session must report one.
  EXPECT_EQ(dones, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
}

// Events up to the next `done`, each shown to `seen` as it comes.
rt::Awaitable<std::vector<AgentEvent>> until_done(EventStream& stream,
                                                  std::function<void(const AgentEvent&)> seen = {}) {
  std::vector<AgentEvent> events;
  for (;;) {
    auto next = stream.next();
    auto event = co_await std::move(next);
    if (!event) break;
    // Called before the event is moved into the list, as it is empty afterwards.
    if (seen) seen(*event);
    events.push_back(std::move(*event));
    // Unlike first_turn this returns at `done` and leaves the stream open, so the same stream can
    // be read for the next turn.
    if (std::holds_alternative<ev::Done>(events.back())) break;
  }
  co_return events;
}

// The app servers this test process started, by process id.
std::vector<pid_t> app_servers() {
  std::vector<pid_t> found;
  for (const pid_t pid : test::proc_pids()) {
    const auto stat = test::proc_stat(pid);
    // Passes over zombies, which have ended but are not yet reaped, and processes that are not
    // direct children. Servers of other test runs on the machine are thus not counted, nor are
    // children of the server itself.
    if (!stat || stat->state == 'Z' || stat->ppid != ::getpid()) continue;
    // A process may vanish between the listing and this read; its command line then counts as
    // empty.
    if (test::proc_file(pid, "cmdline").value_or("").find("app-server") != std::string::npos) found.push_back(pid);
  }
  return found;
}

// A stop of the turn keeps the app server: the turn ends interrupted, and
// the next message runs as a new turn of the same thread in the same
// process. The command the turn ran was counted on the sink meanwhile.
TEST_F(RealCodex, AStoppedTurnKeepsTheAppServerForTheNextMessage) {
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::exec_call("call_1", "sleep 30")),
             FakeResponses::completed()});
  fake.push({FakeResponses::created(), FakeResponses::item_done(FakeResponses::message("msg_2", "Back again.")),
             FakeResponses::completed()});
  auto answerer = std::make_shared<Answerer>();
  // Stays empty if no command was ever seen, which the check below tells apart from a count of 0.
  std::optional<std::uint32_t> counted;
  std::vector<pid_t> servers_in_turn;
  std::vector<pid_t> servers_after;
  std::vector<AgentEvent> stopped;
  std::vector<AgentEvent> next;
  testing::run([&]() -> rt::Awaitable<void> {
    auto channel = rt::channel<SessionInput>(8);
    EventSink sink;
    sink.input = answerer;
    sink.commands = std::move(channel.receiver);
    // This test asks through `stop`, which ends the turn and keeps the session, where the test
    // above used the cancel token.
    sink.stop = std::make_shared<rt::Notify>();
    // Both handles are copied out here because the sink is moved into run() below.
    auto stop = sink.stop;
    auto background = sink.background_tasks;
    CodexHarness codex(codex_program(), testing::process_env(), rt::system_clock());
    EXPECT_TRUE(codex.keeps_session_after_stop());
    auto running = codex.run(start, std::move(sink));
    auto stream = co_await std::move(running);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().text());
    if (!stream) co_return;
    auto stopping = until_done(**stream, [&](const AgentEvent& event) {
      const auto* call = std::get_if<ev::ToolCall>(&event);
      // Acts on the first command call only, so the stop is sent once and the values are not
      // overwritten.
      if (!call || !std::holds_alternative<doc::tool::Exec>(call->call) || counted) return;
      // Read inside the callback, while the command is still running; after the turn the count
      // would no longer show it.
      counted = background->load();
      servers_in_turn = app_servers();
      stop->notify_one();
    });
    stopped = co_await std::move(stopping);
    // The sender is still held, so the session takes this message although its turn was stopped.
    auto sending = channel.sender.send(SessionInput{"once more", {}, std::nullopt, std::nullopt});
    (void)co_await std::move(sending);
    auto running_next = until_done(**stream);
    next = co_await std::move(running_next);
    servers_after = app_servers();
    // Replacing the sender closes the channel. Without this the loop below would wait for a stream
    // that never ends.
    channel.sender = {};
    // Reads the stream to its end so that the session can shut its server down before the last
    // check looks for it.
    for (;;) {
      auto rest = (*stream)->next();
      if (!co_await std::move(rest)) break;
    }
  }());

  EXPECT_EQ(counted, std::optional<std::uint32_t>(1u)) << "the running command is counted";
  ASSERT_FALSE(stopped.empty());
  ASSERT_TRUE(std::holds_alternative<ev::SessionStarted>(stopped.front()));
  const auto thread = std::get<ev::SessionStarted>(stopped.front()).session_id;
  ASSERT_TRUE(std::holds_alternative<ev::Done>(stopped.back()));
  EXPECT_EQ(std::get<ev::Done>(stopped.back()).status, doc::DoneStatus::Interrupted);
  ASSERT_FALSE(next.empty());
  // The second turn belongs to the same session, so no new start may be announced.
  for (const auto& e : next) EXPECT_FALSE(std::holds_alternative<ev::SessionStarted>(e));
  ASSERT_TRUE(std::holds_alternative<ev::Done>(next.back()));
  const auto& done = std::get<ev::Done>(next.back());
  EXPECT_EQ(done.status, doc::DoneStatus::Completed) << done.error.value_or("");
  // The thread id from the first turn's start must come back in the second turn's `done`.
  EXPECT_EQ(done.session_id, std::optional<std::string>(thread));
  std::string text;
  for (const auto& e : next)
    if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
  EXPECT_EQ(text, "Back again.\n\n");
  // Checked first, because two empty lists would also compare equal in the next check.
  ASSERT_EQ(servers_in_turn.size(), 1u);
  EXPECT_EQ(servers_after, servers_in_turn) << "the same app server ran the next message";
  EXPECT_TRUE(app_servers().empty()) << "the app server ends with the session";
}

}  // namespace
}  // namespace tessarin::harness
