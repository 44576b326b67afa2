// The session task against a scripted app server: the test holds the other
// ends of the client's pipes and plays the app server line by line
// (handshake, threads and turns, steering, stops, garbled lines, subagent
// threads, deaths mid-turn and before "initialize").
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "harness/codex/json_text.hpp"
#include "harness/codex/realtime_session.hpp"
#include "harness/codex/session_task.hpp"
#include "harness/process/command.hpp"
#include "support/eventually.hpp"

namespace tessarin::harness::codex {
namespace {

namespace ev = doc::event;
using namespace std::chrono_literals;
using testing::js;

// Reads the flag before waiting, so a slot that became ready earlier is not missed. It also
// returns when the flag's sender is gone, so a caller must still check that the slot holds
// something.
rt::Awaitable<void> until_ready(std::shared_ptr<RealtimeSlot> slot) {
  auto flag = slot->ready.subscribe();
  while (!flag.get()) {
    auto next = co_await flag.next();
    if (!next) co_return;
  }
}

// Runs the real session task and client on one side of two pipes while the test's own thread plays
// the app server on the other. A test calls start_task, then takes requests with next or
// expect_request, answers with reply and notify, and reads what the session reports with event or
// rest. It ends the session by a stop, by closing the commands or by closing the server's output,
// and joins the task with finish.
class ScriptedServer : public ::testing::Test {
protected:
  ScriptedServer() {
    // As in the engine: a write to a child that is gone fails, it does not kill.
    ::signal(SIGPIPE, SIG_IGN);
    // One pipe for each direction, index 0 being the reading end. Close-on-exec keeps the child
    // started below from inheriting the ends: a copy of the writing end held there would stop the
    // client from seeing the end of the output when the test closes its own.
    int to_server[2];
    int from_server[2];
    EXPECT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
    peer_in_ = fs::UniqueFd(to_server[0]);
    peer_out_ = fs::UniqueFd(from_server[1]);
    // The client needs a child process to look after, but the conversation runs over the test's
    // pipes. This one only sleeps, with its standard streams on null, and is killed when its
    // handle is dropped.
    process::Command sleeper("sleep", env::Environment::from_process());
    sleeper.arg("1000");
    sleeper.stdin_mode = sleeper.stdout_mode = sleeper.stderr_mode = process::Stdio::null;
    sleeper.grouping = process::Grouping::new_group;
    sleeper.kill_on_drop = true;
    auto child = process::spawn(sleeper);
    EXPECT_TRUE(child.has_value());
    // The client gets the opposite ends: it writes where the test reads and reads where the test
    // writes.
    auto started = JsonRpcClient::start(runtime_.executor(), fs::UniqueFd(to_server[1]), fs::UniqueFd(from_server[0]));
    auto channel = rt::channel<AgentEvent>(event_channel_capacity);
    events_ = std::move(channel.receiver);
    auto commands = rt::channel<SessionInput>(8);
    commands_.emplace(std::move(commands.sender));
    // The child above is already connected, so /bin/sh comes into play only when the task
    // relaunches the app server.
    SessionTaskInput input{AppServerChild{std::move(*child), std::move(started.client), std::move(started.incoming),
                                          StderrTail(), StderrTail::new_flush_signal()},
                           "/bin/sh", env::Environment::from_process(), SessionStart{}, EventSink{}, std::move(channel.sender),
                           rt::system_clock()};
    input.start.prompt = "hello";
    input.start.cwd = "/work";
    input.start.sandbox = SandboxMode::WorkspaceWrite;
    input.sink.commands = std::move(commands.receiver);
    // The token shares its state with the fixture's, so cancelling `stop_` reaches the running
    // task.
    input.sink.cancel = stop_;
    // Three entries for three relaunches, shortened to a millisecond so that the test of early
    // deaths does not wait.
    input.relaunch_delays = {1ms, 1ms, 1ms};
    // Held back until start_task, so that a test can still change the input.
    input_.emplace(std::move(input));
  }

  // Applies the test's changes before the task takes the input. The input is moved out, so a test
  // can start the task once.
  void start_task(std::function<void(SessionTaskInput&)> adjust = {}) {
    if (adjust) adjust(*input_);
    task_.emplace(rt::spawn(runtime_.executor(), session_task(std::move(*input_))));
  }

  // The next message the task wrote, within 10 s.
  json::Value next() {
    for (;;) {
      // Complete lines already in the buffer go first. One read may bring several messages, and
      // poll would not wake for bytes that have been taken out of the pipe.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto value = json::parse(line);
        EXPECT_TRUE(value.has_value()) << line;
        return value ? *value : json::Value();
      }
      pollfd p{peer_in_.get(), POLLIN, 0};
      // The limit holds for each wait, so a message arriving in pieces may take longer in total.
      // Zero is the timeout and a negative result an error; both give up with a null value.
      if (::poll(&p, 1, 10000) <= 0) {
        ADD_FAILURE() << "the task wrote nothing";
        return json::Value();
      }
      char chunk[4096];
      auto n = ::read(peer_in_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "the client closed its output";
        return json::Value();
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next request, checked for its method.
  json::Value expect_request(std::string_view method) {
    auto message = next();
    EXPECT_EQ(json::write(*message.find("method")), "\"" + std::string(method) + "\"") << json::write(message);
    return message;
  }
  // Adds the newline that ends a message and checks nothing else, which lets a test send lines
  // that are no JSON.
  void send(std::string_view line) {
    std::string text(line);
    text += "\n";
    EXPECT_EQ(::write(peer_out_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Copies the request's id back as it was written, which is how the client pairs the result with
  // its call.
  void reply(const json::Value& request, std::string_view result) {
    send(R"({"jsonrpc":"2.0","id":)" + json::write(*request.find("id")) + R"(,"result":)" + std::string(result) + "}");
  }
  // Has no id, so the client takes it for a notification and not for a reply.
  void notify(std::string_view method, std::string_view params) {
    send(R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}");
  }
  // The next event, within 10 s.
  std::string event() {
    auto receiving = events_.recv();
    auto timed = rt::with_timeout(rt::system_clock(), 10s, std::move(receiving));
    auto got = rt::block_on(runtime_, std::move(timed));
    // A timeout and the end of the stream look alike here. A test that has to tell them apart
    // joins the task afterwards.
    if (!got || !*got) return "(none)";
    return testing::event_text(**got);
  }
  // Everything up to the end of the event stream.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    // Stops at the first "(none)", so on a session that does not end it returns after ten seconds
    // of silence.
    for (auto e = event(); e != "(none)"; e = event()) out.push_back(e);
    return out;
  }
  // Handshake, thread start and the first turn "turn-1".
  void open_session() {
    auto init = expect_request("initialize");
    reply(init, R"({})");
    EXPECT_EQ(json::write(*next().find("method")), R"("initialized")");
    auto start = expect_request("thread/start");
    reply(start, R"({"thread":{"id":"th"},"cwd":"/work"})");
    EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"sessionStarted","harness":"codex","model":"","tools":[],"cwd":"/work","sessionId":"th")"));
    auto turn = expect_request("turn/start");
    reply(turn, R"({"turn":{"id":"turn-1"}})");
    // The reply names the turn and this notification confirms it; the interrupt signal, unlike a
    // stop, waits for the confirmation.
    notify("turn/started", R"({"threadId":"th","turn":{"id":"turn-1"}})");
  }
  // Thread "th" started: its first turn "turn-1" is started and stopped,
  // and the session ends.
  void stop_first_turn() {
    reply(expect_request("turn/start"), R"({"turn":{"id":"turn-1"}})");
    notify("turn/started", R"({"threadId":"th","turn":{"id":"turn-1"}})");
    // Ends the session from inside the turn. The tests that call this are about how the thread
    // starts, so the events that follow are read to the end and discarded.
    stop_.cancel();
    reply(expect_request("turn/interrupt"), "{}");
    notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"interrupted"}})");
    (void)rest();
    finish();
  }
  // Nothing written for a moment: what a wrong task would write at once.
  bool quiet() {
    // A line that was read along with an earlier message counts as written too; poll alone would
    // not see it.
    if (buffer_.find('\n') != std::string::npos) return false;
    pollfd p{peer_in_.get(), POLLIN, 0};
    // Only looks for data without reading it, so a message that did arrive stays there for the
    // next call.
    return ::poll(&p, 1, 300) == 0;
  }
  // Runs the task on `sim_` and waits until the task's timer of an ended
  // turn is set, then lets it fire.
  void fire_terminal_check() {
    // The timer has to be pending before the clock moves. Time advanced earlier would not count
    // towards it, and the check would then never fire.
    ASSERT_TRUE(test::eventually([&] { return sim_.pending_timers() > 0; }));
    sim_.advance(3s);
  }
  void finish() {
    if (task_) {
      auto joined = rt::block_on(runtime_, task_->join());
      EXPECT_TRUE(joined.has_value());
      // Cleared after the join so that the destructor has nothing left to abort.
      task_.reset();
    }
  }
  ~ScriptedServer() override {
    commands_.reset();
    peer_out_.reset();
    // Reached with a task only when a test returned before finish, as after a failed ASSERT.
    if (task_) task_->abort();
  }

  // Worker threads let the task run on while the test's thread is blocked in poll or read.
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // Drives the task only where a test puts it into the input; otherwise the system clock applies.
  rt::SimClock sim_;
  rt::CancellationToken stop_;
  // Likewise connected only by the tests that put it into the input. It ends a turn, whereas
  // `stop_` ends the session.
  std::shared_ptr<rt::Notify> interrupt_ = std::make_shared<rt::Notify>();
  fs::UniqueFd peer_in_;
  // Closing this is how a test plays the death of the app server.
  fs::UniqueFd peer_out_;
  // Bytes read from the client and not yet returned by next, possibly ending in part of a line.
  std::string buffer_;
  rt::Receiver<AgentEvent> events_;
  // Optional so that a reset closes the channel, which ends a session that has no turn in flight.
  std::optional<rt::Sender<SessionInput>> commands_;
  std::optional<SessionTaskInput> input_;
  std::optional<rt::JoinHandle<void>> task_;
};

TEST_F(ScriptedServer, TurnWithDeltasSteerAndUsage) {
  start_task();
  auto init = expect_request("initialize");
  EXPECT_EQ(json::write(*init.find("params")),
            R"({"clientInfo":{"name":"tessarin-native","title":"Tessarin","version":"0.4.0"},"capabilities":{"experimentalApi":true,"optOutNotificationMethods":["turn/diff/updated","item/commandExecution/outputDelta","item/fileChange/outputDelta"]}})");
  reply(init, "{}");
  (void)next();
  auto start = expect_request("thread/start");
  // Codex reads none of the project's AGENTS.md itself, trusts no folder
  // of the chat's path whatever the user's own configuration says, and
  // lists no skill to the model.
  EXPECT_EQ(json::write(*start.find("params")),
            R"({"cwd":"/work","approvalPolicy":"untrusted","sandbox":"workspace-write","config":{)"
            R"("projects":{"/work":{"trust_level":"untrusted"},"/":{"trust_level":"untrusted"}},)"
            R"("skills.include_instructions":false,"project_doc_max_bytes":0}})");
  reply(start, R"({"thread":{"id":"th"}})");
  (void)event();
  auto turn = expect_request("turn/start");
  EXPECT_EQ(json::write(*turn.find("params")),
            R"({"threadId":"th","input":[{"type":"text","text":"hello"}],"approvalPolicy":"untrusted","sandboxPolicy":{"type":"workspaceWrite","networkAccess":true},"summary":"auto"})");
  reply(turn, R"({"turn":{"id":"turn-1"}})");
  notify("turn/started", R"({"threadId":"th","turn":{"id":"turn-1"}})");
  // Neither this line nor the array after it makes an event or ends the session: the next event
  // expected is the first delta.
  send("this line is no JSON");
  send("[1,2]");
  notify("item/agentMessage/delta", R"({"threadId":"th","itemId":"m1","delta":"Hel"})");
  notify("item/agentMessage/delta", R"({"threadId":"th","itemId":"m1","delta":"lo"})");
  EXPECT_EQ(event(), R"({"type":"textDelta","text":"Hel"})");
  EXPECT_EQ(event(), R"({"type":"textDelta","text":"lo"})");

  // Sent while turn-1 is running, so it goes out as a steer of that turn and not as a new one.
  commands_->try_send(SessionInput{"also this", {}, std::nullopt, std::nullopt});
  auto steer = expect_request("turn/steer");
  const auto& steer_params = *steer.find("params");
  EXPECT_EQ(json::write(*steer_params.find("expectedTurnId")), R"("turn-1")");
  // The task makes up this id, so the test has to read it here to be able to echo it in the user
  // message further down.
  auto client_id = steer_params.find("clientUserMessageId")->as_string();
  reply(steer, "{}");
  notify("item/completed", R"({"threadId":"th","item":{"type":"agentMessage","id":"m1","text":"Hello"}})");
  // The end of a message first adds a blank line to the streamed text, which keeps the text of a
  // later message apart from it.
  EXPECT_EQ(event(), R"({"type":"textDelta","text":"\n\n"})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"assistantMessageCompleted")"));
  // The `steered` event follows this echo of the client id. The reply to turn/steer was sent
  // earlier, yet the events of the completed message came first.
  notify("item/started", R"({"threadId":"th","item":{"type":"userMessage","id":"u","clientId":")" + client_id + R"("}})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"steered")"));
  notify("thread/tokenUsage/updated", R"({"threadId":"th","tokenUsage":{"last":{"inputTokens":7,"outputTokens":3}}})");
  // The tokens are the sum of both counts, 7 + 3 = 10; the window is null because the notification
  // gave none.
  EXPECT_EQ(event(), R"({"type":"contextUsage","tokens":10,"window":null})");
  // Arrives before the end of the turn but is reported after the usage, just ahead of `done`. The
  // turn itself still counts as completed.
  notify("error", R"({"threadId":"th","error":{"message":"flaky"},"willRetry":false})");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"completed"}})");
  EXPECT_EQ(event(), R"({"type":"usage","inputTokens":7,"outputTokens":3})");
  EXPECT_EQ(event(), R"({"type":"error","message":"flaky"})");
  EXPECT_EQ(event(), R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"th"})");
  // A repeated end of the same turn is stale.
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"failed"}})");
  // With the turn over, closing the commands ends the session. The empty rest shows that the late
  // "failed" made no second `done`.
  commands_.reset();
  EXPECT_TRUE(rest().empty());
  finish();
}

TEST_F(ScriptedServer, RefusedOptOutsAndAThreadThatCannotBeRestored) {
  start_task([](SessionTaskInput& in) { in.start.resume = "old"; });
  auto first = expect_request("initialize");
  // The refusal does not end the session: the task sends "initialize" again on the same
  // connection, this time without the list of notifications to leave out.
  send(R"({"jsonrpc":"2.0","id":)" + json::write(*first.find("id")) + R"(,"error":{"code":-32600,"message":"unknown field"}})");
  auto second = expect_request("initialize");
  EXPECT_EQ(json::write(*second.find("params")->find("capabilities")), R"({"experimentalApi":true})");
  reply(second, "{}");
  (void)next();
  auto resume = expect_request("thread/resume");
  EXPECT_EQ(json::write(*resume.find("params")->find("threadId")), R"("old")");
  // The capitals are deliberate: the message is recognised as a missing thread in this spelling
  // too. The task then opens a new thread and tells the user that the context is lost.
  send(R"({"jsonrpc":"2.0","id":)" + json::write(*resume.find("id")) + R"(,"error":{"code":-32000,"message":"Thread Not Found: old"}})");
  auto start = expect_request("thread/start");
  reply(start, R"({"thread":{"id":"new"}})");
  EXPECT_THAT(event(), ::testing::HasSubstr(R"("sessionId":"new")"));
  EXPECT_EQ(event(), R"({"type":"error","message":"Couldn't restore the earlier Codex conversation (it isn't saved on this device), so this reply starts a new one without its context."})");
  // No turn/started follows, so the turn id "t1" in the interrupt below can only come from this
  // reply.
  reply(expect_request("turn/start"), R"({"turn":{"id":"t1"}})");
  // A stop before the app server confirmed the turn still interrupts it.
  stop_.cancel();
  auto interrupt = expect_request("turn/interrupt");
  EXPECT_EQ(json::write(*interrupt.find("params")), R"({"threadId":"new","turnId":"t1"})");
  reply(interrupt, "{}");
  notify("turn/aborted", R"({"threadId":"new","turn":{"id":"t1"}})");
  EXPECT_EQ(rest(), std::vector<std::string>{R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"new"})"});
  finish();
}

TEST_F(ScriptedServer, TheProjectsInstructionsFollowTheUsersOwn) {
  start_task([](SessionTaskInput& in) { in.project_docs = "Instructions from: /work/AGENTS.md\nUse ninja."; });
  reply(expect_request("initialize"), "{}");
  (void)next();
  // Asked only because there are project instructions to add; the tests without them go straight
  // from the handshake to thread/start.
  reply(expect_request("config/read"), R"({"config":{"developer_instructions":"Answer in French."}})");
  auto start = expect_request("thread/start");
  // Codex's own reading of project files stays off, so the text does not reach the model twice.
  EXPECT_EQ(json::write(*start.find("params")->find("config")->find("project_doc_max_bytes")), "0");
  // The user's text comes first, then a blank line, then the project's.
  EXPECT_EQ(json::write(*start.find("params")->find("developerInstructions")),
            R"("Answer in French.\n\nInstructions from: /work/AGENTS.md\nUse ninja.")");
  reply(start, R"({"thread":{"id":"th"},"cwd":"/work"})");
  (void)event();
  stop_first_turn();
}

// Codex looks the project up by where the chat's folder leads: a folder
// reached through a link is untrusted by both spellings, each up to `/`.
TEST_F(ScriptedServer, AFolderReachedThroughALinkIsUntrustedByBothSpellings) {
  start_task([](SessionTaskInput& in) {
    in.start.cwd = "/home/u/plink/sub";
    in.resolved_cwd = "/home/u/project/sub";
  });
  reply(expect_request("initialize"), "{}");
  (void)next();
  auto start = expect_request("thread/start");
  EXPECT_EQ(json::write(*start.find("params")->find("cwd")), R"("/home/u/plink/sub")");
  // The path as given is listed with its parents up to the root, then the resolved path with those
  // of its parents that are not there yet. /home/u, /home and / belong to both and appear once,
  // which makes seven entries and not ten.
  EXPECT_EQ(json::write(*start.find("params")->find("config")->find("projects")),
            R"({"/home/u/plink/sub":{"trust_level":"untrusted"},"/home/u/plink":{"trust_level":"untrusted"},)"
            R"("/home/u":{"trust_level":"untrusted"},"/home":{"trust_level":"untrusted"},)"
            R"("/":{"trust_level":"untrusted"},"/home/u/project/sub":{"trust_level":"untrusted"},)"
            R"("/home/u/project":{"trust_level":"untrusted"}})");
  reply(start, R"({"thread":{"id":"th"},"cwd":"/home/u/plink/sub"})");
  (void)event();
  stop_first_turn();
}

// Where Codex cannot say what the user's own developer instructions are,
// the project's text would replace them unseen: the start ends saying so,
// and no thread is opened.
TEST_F(ScriptedServer, AConfigurationThatCannotBeReadEndsTheStartRatherThanReplaceTheUsersInstructions) {
  start_task([](SessionTaskInput& in) { in.project_docs = "Instructions from: /work/AGENTS.md\nUse ninja."; });
  reply(expect_request("initialize"), "{}");
  (void)next();
  auto read = expect_request("config/read");
  send(R"({"jsonrpc":"2.0","id":)" + json::write(*read.find("id")) +
       R"(,"error":{"code":-32603,"message":"config.toml: invalid type"}})");
  const auto events = rest();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::StartsWith(R"({"type":"done","status":"errored","result":null,"error":"Codex could not read your own developer instructions)"));
  EXPECT_THAT(events[0], ::testing::HasSubstr("config.toml: invalid type"));
  // Joins the task before the pipe is drained: with the client gone the writing end is closed, so
  // the reads below come to an end instead of blocking.
  finish();
  // All the task wrote after the failed read, up to its closing.
  std::string written = buffer_;
  char chunk[4096];
  // Works on raw bytes and not through next, which would record a failure at the end of the
  // output.
  for (ssize_t n; (n = ::read(peer_in_.get(), chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(written.find("thread/start"), std::string::npos) << written;
}

TEST_F(ScriptedServer, StopInterruptsTheTurnAndEndsTheSession) {
  start_task();
  open_session();
  stop_.cancel();
  auto interrupt = expect_request("turn/interrupt");
  EXPECT_EQ(json::write(*interrupt.find("params")), R"({"threadId":"th","turnId":"turn-1"})");
  reply(interrupt, "{}");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"interrupted"}})");
  // The commands are still open here, so it is the stop that ends the event stream, after a single
  // `done`.
  EXPECT_EQ(rest(), std::vector<std::string>{R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"th"})"});
  finish();
}

// The interrupt signal ends only the turn in flight: each interrupted turn
// ends with one `done` interrupted (the app server completing it as
// interrupted, or aborting it), an interrupt while idle answers at once, and
// the next message is a new turn of the same thread on the same app server.
TEST_F(ScriptedServer, AnInterruptEndsTheTurnAndKeepsTheSession) {
  const std::string interrupted = R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"th"})";
  start_task([&](SessionTaskInput& in) { in.interrupt = interrupt_; });
  open_session();
  interrupt_->notify_one();
  auto first = expect_request("turn/interrupt");
  EXPECT_EQ(json::write(*first.find("params")), R"({"threadId":"th","turnId":"turn-1"})");
  reply(first, "{}");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"interrupted"}})");
  EXPECT_EQ(event(), interrupted);

  // No turn is in flight any more, so the same kind of message that would steer a running turn
  // starts a new one. It is reported as `steered` all the same.
  commands_->try_send(SessionInput{"again", {}, std::nullopt, std::nullopt});
  auto turn = expect_request("turn/start");
  EXPECT_EQ(json::write(*turn.find("params")->find("threadId")), R"("th")");
  reply(turn, R"({"turn":{"id":"turn-2"}})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"steered")"));
  // Not confirmed yet: the interrupt waits for the turn's start.
  interrupt_->notify_one();
  // The reply has already named turn-2, yet nothing may go out until turn/started arrives. The
  // signal is kept meanwhile and not lost, as the request after the notification shows.
  EXPECT_TRUE(quiet()) << "no turn/interrupt before turn/started";
  notify("turn/started", R"({"threadId":"th","turn":{"id":"turn-2"}})");
  auto second = expect_request("turn/interrupt");
  EXPECT_EQ(json::write(*second.find("params")), R"({"threadId":"th","turnId":"turn-2"})");
  reply(second, "{}");
  notify("turn/aborted", R"({"threadId":"th","turn":{"id":"turn-2"}})");
  EXPECT_EQ(event(), interrupted);

  // There is nothing to interrupt at the app server, so the `done` comes without a request; the
  // next one the test receives is the turn/start of "last".
  interrupt_->notify_one();
  EXPECT_EQ(event(), interrupted) << "an interrupt with no turn";
  commands_->try_send(SessionInput{"last", {}, std::nullopt, std::nullopt});
  reply(expect_request("turn/start"), R"({"turn":{"id":"turn-3"}})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"steered")"));
  notify("turn/started", R"({"threadId":"th","turn":{"id":"turn-3"}})");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-3","status":"completed"}})");
  EXPECT_EQ(event(), R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"th"})");
  // Two interrupted turns, an idle interrupt and a completed turn have left the task running. Only
  // closing the commands ends it.
  EXPECT_TRUE(task_ && !task_->is_finished());
  commands_.reset();
  EXPECT_TRUE(rest().empty());
  finish();
}

// A Stop asked while the app server starts the thread: the first prompt is
// never sent, the turn ends interrupted once the thread is there, and the
// next message is the thread's first turn.
TEST_F(ScriptedServer, AStopWhileTheThreadStartsSendsNoPrompt) {
  start_task([&](SessionTaskInput& in) { in.interrupt = interrupt_; });
  reply(expect_request("initialize"), R"({})");
  EXPECT_EQ(json::write(*next().find("method")), R"("initialized")");
  auto start = expect_request("thread/start");
  // Signalled while the request is unanswered, when there is neither a thread nor a turn to
  // interrupt. The task has to remember it until the thread exists.
  interrupt_->notify_one();
  reply(start, R"({"thread":{"id":"th"},"cwd":"/work"})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"sessionStarted")"));
  EXPECT_EQ(event(), R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"th"})");

  commands_->try_send(SessionInput{"again", {}, std::nullopt, std::nullopt});
  auto turn = expect_request("turn/start");
  EXPECT_EQ(json::write(*turn.find("params")->find("threadId")), R"("th")");
  EXPECT_THAT(json::write(*turn.find("params")->find("input")), ::testing::HasSubstr("again"));
  // The skipped prompt is dropped for good and not put in front of the next message.
  EXPECT_THAT(json::write(turn), ::testing::Not(::testing::HasSubstr("hello")));
  reply(turn, R"({"turn":{"id":"turn-1"}})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"steered")"));
  notify("turn/started", R"({"threadId":"th","turn":{"id":"turn-1"}})");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"completed"}})");
  EXPECT_EQ(event(), R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"th"})");
  commands_.reset();
  EXPECT_TRUE(rest().empty());
  finish();
}

// The running-command count follows the command executions of the thread;
// three seconds after an interrupted turn, the background terminals the app
// server still lists keep theirs (by item or process id), and when the
// listing fails a command stays only while its process exists.
TEST_F(ScriptedServer, CommandsLeftByAnInterruptedTurnAreCountedUntilTheyEnd) {
  auto running = std::make_shared<std::atomic<std::uint32_t>>(0);
  start_task([&](SessionTaskInput& in) {
    in.interrupt = interrupt_;
    in.running_commands = running;
    // On the simulated clock the three-second wait takes no real time, and the test decides when
    // it is over.
    in.clock = sim_;
  });
  open_session();
  // Starts a command in the current turn and takes its `toolCall` event, so that the events read
  // later line up. The process id is sent as text.
  const auto command = [&](const std::string& id, const std::string& process) {
    notify("item/started", R"({"threadId":"th","item":{"type":"commandExecution","id":")" + id +
                               R"(","command":"sleep 60","processId":")" + process + R"("}})");
    EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"toolCall","id":")" + id));
  };
  command("listed-by-item", "101");
  command("listed-by-process", "102");
  command("gone", "103");
  command("done", "104");
  notify("item/completed", R"({"threadId":"th","item":{"type":"commandExecution","id":"done","exitCode":0,"status":"completed"}})");
  (void)event();
  // Four were started and one has completed.
  EXPECT_EQ(running->load(), 3u);
  interrupt_->notify_one();
  reply(expect_request("turn/interrupt"), "{}");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"interrupted"}})");
  EXPECT_THAT(event(), ::testing::HasSubstr(R"("status":"interrupted")"));
  fire_terminal_check();
  auto first = expect_request("thread/backgroundTerminals/list");
  EXPECT_EQ(json::write(*first.find("params")), R"({"threadId":"th"})");
  // The list comes in pages. The 7 is no terminal and is passed over, and the cursor makes the
  // task ask again; a null cursor ends the listing.
  reply(first, R"({"data":[{"itemId":"listed-by-item","processId":""},7],"nextCursor":"page-2"})");
  auto second = expect_request("thread/backgroundTerminals/list");
  EXPECT_EQ(json::write(*second.find("params")), R"({"threadId":"th","cursor":"page-2"})");
  reply(second, R"({"data":[{"processId":"102"}],"nextCursor":null})");
  // "gone" is on neither page and is dropped: 3 - 1 = 2. No event announces the change, so the
  // count is polled.
  EXPECT_TRUE(test::eventually([&] { return running->load() == 2u; })) << running->load();

  // A second turn, whose listing fails: its commands are looked up as
  // processes (this test's own exists; a negative id never counts).
  commands_->try_send(SessionInput{"again", {}, std::nullopt, std::nullopt});
  reply(expect_request("turn/start"), R"({"turn":{"id":"turn-2"}})");
  (void)event();
  notify("turn/started", R"({"threadId":"th","turn":{"id":"turn-2"}})");
  command("alive", std::to_string(::getpid()));
  command("negative", "-1");
  // The two commands left from the first turn plus the two just started.
  EXPECT_EQ(running->load(), 4u);
  interrupt_->notify_one();
  reply(expect_request("turn/interrupt"), "{}");
  notify("turn/aborted", R"({"threadId":"th","turn":{"id":"turn-2"}})");
  EXPECT_THAT(event(), ::testing::HasSubstr(R"("status":"interrupted")"));
  fire_terminal_check();
  auto failing = expect_request("thread/backgroundTerminals/list");
  // Without a list the task looks at the processes themselves. "alive" stays and "negative" goes:
  // 4 - 1 = 3.
  send(R"({"jsonrpc":"2.0","id":)" + json::write(*failing.find("id")) + R"(,"error":{"code":-32601,"message":"unknown method"}})");
  // The first turn's commands are not looked at again.
  EXPECT_TRUE(test::eventually([&] { return running->load() == 3u; })) << running->load();
  commands_.reset();
  EXPECT_TRUE(rest().empty());
  finish();
}

// A turnless session opens its thread, sends no turn, and leaves its voice
// side in the sink's slot: the voice task answers on the same connection,
// and its events end with the session.
TEST_F(ScriptedServer, AnIdleSessionServesItsVoiceSide) {
  auto slot = std::make_shared<RealtimeSlot>();
  start_task([&](SessionTaskInput& in) {
    // With no first prompt to send, the task waits for commands once its thread is open.
    in.idle = true;
    in.start.prompt.clear();
    in.sink.realtime = slot;
  });
  auto init = expect_request("initialize");
  reply(init, R"({})");
  EXPECT_EQ(json::write(*next().find("method")), R"("initialized")");
  auto start = expect_request("thread/start");
  reply(start, R"({"thread":{"id":"th"},"cwd":"/work","modelProvider":"openai"})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"sessionStarted")"));
  // The handle appears in the slot some time after `sessionStarted`, so the test waits for the
  // ready flag instead of reading the slot at once.
  auto ready = rt::block_on(runtime_, rt::with_timeout(rt::system_clock(), 10s, until_ready(slot)));
  ASSERT_TRUE(ready.has_value());
  // The slot does not carry the handle's type and this cast checks nothing at run time; it holds
  // because a Codex session filled the slot.
  auto handle = std::static_pointer_cast<codex_voice::VoiceHandle>(slot->get());
  ASSERT_NE(handle, nullptr);
  // Taken out of the handle so that the stream can still be read after the session is over.
  auto events = handle->events;

  auto answer = rt::oneshot<std::expected<std::vector<std::string>, codex_voice::VoiceReason>>();
  ASSERT_EQ(handle->commands.try_send(codex_voice::PrepareVoice{std::move(answer.sender), true}), rt::TrySend::sent);
  // No turn went out before the availability check.
  reply(expect_request("account/read"), R"({"account":{"type":"chatgpt"}})");
  reply(expect_request("config/read"), R"({"config":{"model_provider":"openai"}})");
  reply(expect_request("thread/realtime/listVoices"), R"({"voices":{"v1":["cove","ember"]}})");
  auto voices = rt::block_on(runtime_, answer.receiver.recv());
  // Each layer of the answer is checked before it is opened, down to the list of voices compared
  // below.
  ASSERT_TRUE(voices.has_value() && *voices && **voices);
  EXPECT_EQ(***voices, (std::vector<std::string>{"cove", "ember"}));

  stop_.cancel();
  // Although there was no turn, the stop still ends the session with one interrupted `done`.
  EXPECT_EQ(rest(), std::vector<std::string>{R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"th"})"});
  finish();
  // The voice task ended with the session: its end, then nothing more.
  bool closed = false;
  // The task has been joined, so nothing further is on its way and each read must give an item or
  // the end at once. The bound keeps a stream that does not close from looping forever.
  for (int n = 0; n < 4 && !closed; ++n) {
    auto item = events.try_recv();
    ASSERT_TRUE(item.has_value());
    closed = std::holds_alternative<rt::Closed>(*item);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ScriptedServer, DeathMidTurnEndsItErrored) {
  start_task();
  open_session();
  notify("error", R"({"threadId":"th","error":{"message":"stream broke"}})");
  // The sleeping child is not touched: the end of the output alone counts as the app server's
  // exit.
  peer_out_.reset();  // the app server's output ends
  auto events = rest();
  // The earlier error gets no event of its own. Its message opens the text of the `done`, followed
  // by a blank line and the exit.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::StartsWith(R"({"type":"done","status":"errored","result":null,"error":"stream broke\n\ncodex app-server exited unexpectedly)"));
  finish();
}

TEST_F(ScriptedServer, SubagentEventsWaitForTheirLaunch) {
  start_task();
  open_session();
  // Nothing has linked the thread "kid" to this session yet, so its text is held back and not
  // shown as the main thread's.
  notify("item/agentMessage/delta", R"({"threadId":"kid","itemId":"k1","delta":"from the kid"})");
  notify("thread/tokenUsage/updated", R"({"threadId":"kid","tokenUsage":{"last":{"inputTokens":1}}})");
  // The launch names "kid" as its receiver. Its tool call is reported first, then the text held
  // back, wrapped with the id of the launch.
  notify("item/started", R"({"threadId":"th","item":{"type":"collabAgentToolCall","id":"spawn","tool":"spawnAgent","receiverThreadIds":["kid"]}})");
  EXPECT_THAT(event(), ::testing::StartsWith(R"({"type":"toolCall","id":"spawn","call":{"kind":"unknown","name":"Agent")"));
  EXPECT_EQ(event(), R"({"type":"subagent","parentToolUseId":"spawn","event":{"type":"textDelta","text":"from the kid"}})");
  // Ends the subagent only. The kid's token usage makes no event, and the main turn goes on until
  // its own completion.
  notify("turn/completed", R"({"threadId":"kid","turn":{"id":"k-turn","status":"completed"}})");
  EXPECT_EQ(event(), R"({"type":"subagent","parentToolUseId":"spawn","event":{"type":"done","status":"completed","result":null,"error":null,"sessionId":"kid"}})");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"completed"}})");
  EXPECT_EQ(event(), R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"th"})");
  commands_.reset();
  EXPECT_TRUE(rest().empty());
  finish();
}

TEST_F(ScriptedServer, UsageLimitEndsTheTurnWithItsLimit) {
  start_task();
  open_session();
  notify("account/rateLimits/updated", R"({"rateLimits":{"primary":{"usedPercent":100,"resetsAt":4102444800}}})");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"turn-1","status":"failed","error":{"message":"limit","codexErrorInfo":"usageLimitExceeded"}}})");
  // The limit was noted from the earlier notification, which made no event itself, and is reported
  // once the turn fails because of it. 4102444800 seconds after the Unix epoch is the start of the
  // year 2100.
  EXPECT_EQ(event(), R"({"type":"limitReached","resetsAt":"2100-01-01T00:00:00Z"})");
  EXPECT_THAT(event(), ::testing::StartsWith("{\"type\":\"done\",\"status\":\"errored\",\"result\":null,"
                                             "\"error\":\"Codex usage limit reached \u2014 it resets in "));
  commands_.reset();
  EXPECT_TRUE(rest().empty());
  finish();
}

TEST_F(ScriptedServer, DeathsBeforeInitializeAreRelaunchedThreeTimes) {
  start_task();
  (void)expect_request("initialize");
  peer_out_.reset();  // dies before answering; each relaunch of /bin/sh dies too
  // However many attempts were made, the user sees one event. Its error names the request that
  // failed, "initialize", ahead of the reason.
  auto events = rest();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::HasSubstr(R"("error":"initialize: codex app-server exited unexpectedly (exit)"));
  finish();
}

}  // namespace
}  // namespace tessarin::harness::codex
