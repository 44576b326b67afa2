// Host media through the realtime voice task, against a scripted
// `codex app-server` and a scripted voice host inside a fake Codex package,
// both real child processes, on the simulated clock: the host's offer
// reaches `thread/realtime/start` and the app server's answer reaches the
// host, its peaks arrive every 100 ms, mutes reach it, each failing step of
// the start gives its reason, and the host never outlives its session.
// Also: a realtime session that ends in an error lets its runtime idle.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "harness/codex/realtime_session.hpp"
#include "harness/codex/voice_host.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::harness::codex_voice {
namespace {

using namespace std::chrono_literals;

// Runs the voice session task against two scripted Python children and watches it from outside:
// through replies to commands, broadcast events, and log files that the scripts leave in a
// temporary directory. Each session needs package first, then start, then commands. Session time
// moves only when a test advances the simulated clock, while waits for the real processes use the
// system clock with a limit. Tests that run several sessions call TearDown themselves and renew
// the stop token in between.
constexpr std::string_view host_offer =
    "v=0\r\no=- 1717 2 IN IP4 127.0.0.1\r\ns=fake voice host offer\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
// Has to match the fake app server's answer byte for byte, because the test looks for it in the
// host's applyAnswer request.
constexpr std::string_view server_answer = "v=0\r\no=- 4242 2 IN IP4 127.0.0.1\r\ns=fake realtime answer\r\n";

// A missing file reads as empty text, which lets callers poll for logs that a child has not
// created yet.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lines that do not parse are skipped, so a line still being written does not upset a caller that
// polls.
std::vector<json::Value> json_lines(const std::filesystem::path& path) {
  std::vector<json::Value> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  return out;
}

// Flattens an event to one line that tests can compare and filter by prefix: levels 3 1200 3400 is
// generation, microphone peak and speaker peak. An end shows its reason as a number, and event
// types not needed here become other.
std::string describe(const VoiceEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The branches must be resolved at compile time, since each one reads members that the
        // other event types do not have.
        if constexpr (std::is_same_v<E, AudioLevels>)
          return "levels " + std::to_string(e.generation) + " " + std::to_string(e.microphone) + " " +
                 std::to_string(e.speaker);
        else if constexpr (std::is_same_v<E, Ended>)
          return "ended " + std::to_string(e.generation) + " " + std::to_string(static_cast<int>(e.reason));
        else if constexpr (std::is_same_v<E, TranscriptDelta>)
          return "delta " + std::to_string(e.generation) + " " + e.delta;
        else
          return "other";
      },
      event);
}

// Signal 0 delivers nothing and only checks that the process exists. An exited child still exists
// until its parent reaps it, so this also shows that the host was reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Holds one session at a time. The optional members are filled by start and replaced by the next
// start, so a test can run several sessions on the same runtime and clock.
class HostMedia : public ::testing::Test {
protected:
  test::TempDir dir;
  // Before the runtime, so that it outlasts every task that waits on it.
  rt::SimClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  rt::Executor ex = runtime.executor();
  std::filesystem::path program = dir.path() / "pkg" / "bin" / "codex";
  std::filesystem::path host_dir = dir.path() / "pkg" / "codex-resources" / "voice" / "bin";
  std::optional<process::Child> server;
  std::optional<VoiceRouterGuard> router_guard;
  std::optional<rt::Sender<VoiceCommand>> commands;
  std::optional<rt::BroadcastReceiver<VoiceEvent>> events;
  // Shared with the task, which sets it while a realtime session runs; tests read it from their
  // own thread, hence the atomic.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Copies share one state, so cancelling this one reaches the copy handed to the task. Once
  // cancelled it stays so, and a further session needs a new token.
  rt::CancellationToken stop;
  std::optional<rt::JoinHandle<void>> task;

  // The package, the host's script (JSON) and its manifest (none: absent).
  void package(std::string script = "{}", std::optional<std::string> manifest = R"({"appVersion":"0.169.1"})") {
    // Each file is written through a temporary stream that closes at the end of its statement, so
    // the content is complete before a child is started.
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::ofstream(dir.path() / "pkg" / "codex-package.json") << R"({"version":"0.169.1","layoutVersion":1})";
    std::filesystem::create_directories(host_dir);
    std::filesystem::copy_file(std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_voice_host.py",
                     host_dir / "codex-voice-host");
    // The copied script is launched directly as a program, so it needs the execute bit.
    std::filesystem::permissions(host_dir / "codex-voice-host", std::filesystem::perms::owner_all);
    // The script lies beside the host, in the same directory where requests.log and host.pid are
    // later read.
    std::ofstream(host_dir / "fake-host.json") << script;
    if (manifest) std::ofstream(host_dir.parent_path() / "manifest.json") << *manifest;
  }

  // The second argument is a JSON array of method and params pairs, the notifications that the
  // fake server sends once a realtime session has started.
  void start(std::string account = "chatgpt", std::string after = "[]") {
    std::ofstream(dir.path() / "after.json") << after;
    process::Command command("python3", env::Environment::from_process());
    command.arg(std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py");
    command.set_env("FAKE_AFTER_START", (dir.path() / "after.json").string());
    command.set_env("FAKE_ACCOUNT", account);
    command.set_env("FAKE_LOG", (dir.path() / "server.log").string());
    command.set_env("FAKE_START_LOG", (dir.path() / "starts.log").string());
    command.stdin_mode = process::Stdio::pipe;
    command.stdout_mode = process::Stdio::pipe;
    command.kill_on_drop = true;
    auto spawned = process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error().message();
    server.emplace(std::move(*spawned));
    auto started = JsonRpcClient::start(ex, std::move(server->stdin_pipe), std::move(server->stdout_pipe));
    auto router = rt::channel<JsonRpcIncoming>(256);
    // Routed before the task is spawned, so that messages from the server have somewhere to go
    // from the beginning; the guard is kept for the whole session.
    router_guard.emplace(started.client.set_voice_router({std::move(router.sender)}));
    auto channel = rt::channel<VoiceCommand>(8);
    VoiceTaskInputs in{.client = started.client,
                       .incoming = std::move(router.receiver),
                       .thread_id = "thread-1",
                       .context = {"/work/project", "openai"},
                       .commands = std::move(channel.receiver),
                       .clock = clock,
                       .stop = stop,
                       .realtime_running = running};
    // Captures a copy of the path, because the lookup runs on a worker thread and should not reach
    // into the fixture.
    in.host_launcher.find = [p = program] { return find_voice_host(p); };
    in.host_launcher.command = [](const std::filesystem::path& host) {
      return voice_host_command(host, env::Environment::from_process());
    };
    // Subscribes before the inputs are moved into the task. A broadcast receiver gets only what is
    // sent after it subscribed, so doing this later could lose early events.
    events.emplace(in.events.subscribe());
    task.emplace(rt::spawn(ex, voice_session_task(std::move(in))));
    commands.emplace(std::move(channel.sender));
  }

  // Also called by tests between sessions. It cancels, drops the command sender, then waits for
  // the task, so that nothing still uses the package directory when it is removed.
  void TearDown() override {
    stop.cancel();
    commands.reset();
    // The limit runs on the system clock, since nobody advances the simulated one here. A test
    // that has already joined the task resets it, and the wait is skipped.
    if (task) (void)rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 20s, task->join()));
  }

  // Sends a command and waits for its answer, which comes back through the oneshot whose sender is
  // inside the command. No value means that the send failed, that 30 s passed, or that the sender
  // was dropped without a reply.
  template <class T>
  std::optional<T> ask(VoiceCommand command, rt::OneshotReceiver<T>& reply) {
    auto sent = rt::block_on(runtime, commands->send(std::move(command)));
    if (!sent) return std::nullopt;
    auto got = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 30s, reply.recv()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  // Generation 3 is the default, which is why most expected events carry a 3.
  std::optional<VoiceReason> start_host(std::optional<std::string> voice = "ember", std::uint64_t generation = 3) {
    auto reply = rt::oneshot<VoiceReason>();
    return ask(StartHostMedia{"rt-1", std::move(voice), generation, std::move(reply.sender)}, reply.receiver);
  }

  // The next event that `wanted` accepts, as described; "none" after 20 s.
  std::string next_event(const std::function<bool(const std::string&)>& wanted = {}) {
    // Events that do not match are consumed for good, so tests must ask in the order in which
    // events arrive. The 20 s limit starts again with each event.
    for (;;) {
      auto got = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 20s, events->recv()));
      if (!got) return "none";
      auto* event = std::get_if<VoiceEvent>(&*got);
      if (!event) return "closed";
      auto text = describe(*event);
      if (!wanted || wanted(text)) return text;
    }
  }

  std::vector<json::Value> host_requests() { return json_lines(host_dir / "requests.log"); }
  // Reads the whole request log anew on each call, which makes it fit for polling with eventually.
  bool host_saw(std::string_view type) {
    for (const auto& r : host_requests())
      if (r.find("type")->as_string() == type) return true;
    return false;
  }
  // Empty when no host was ever launched, which is how the failure table tells such cases apart.
  std::optional<pid_t> host_pid() {
    auto text = read_text(host_dir / "host.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
};

// Lets an end through as well, so a session that ends too soon shows up as a mismatch at once and
// not as a 20 s wait.
const auto levels_only = [](const std::string& e) { return e.starts_with("levels") || e.starts_with("ended"); };
const auto ended_only = [](const std::string& e) { return e.starts_with("ended"); };

TEST_F(HostMedia, TheHostsOfferAndTheServersAnswerMeetAndTheHostIsPolledMutedAndStopped) {
  package();
  // The transcript delta shows that server notifications reach the subscriber with the session's
  // own generation, 3.
  start("chatgpt", R"([["thread/realtime/item/transcript/delta", {"threadId": "$THREAD", "delta": "Hel"}]])");
  ASSERT_EQ(start_host(), VoiceReason::None);
  EXPECT_TRUE(running->load());

  auto starts = json_lines(dir.path() / "starts.log");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].find("transport")->find("sdp")->as_string(), host_offer);
  EXPECT_EQ(starts[0].find("voice")->as_string(), "ember");
  EXPECT_EQ(starts[0].find("realtimeSessionId")->as_string(), "rt-1");
  std::vector<std::string> sequence;
  for (const auto& r : host_requests()) sequence.push_back(json::write(r));
  // Exactly five requests: the clock has not moved yet, so no poll for peaks may be in the log.
  // The assert also guards the indexing below.
  ASSERT_EQ(sequence.size(), 5u);
  EXPECT_EQ(sequence[0], R"({"type":"hello","protocol":1,"buildCommit":"4b348ddad21e912e007ed99e5b698e4526bac1b3"})");
  EXPECT_EQ(sequence[1], R"({"type":"initializeRuntime"})");
  EXPECT_EQ(sequence[2], R"({"type":"startTransport"})");
  // The answer is written by the same JSON writer, so its line breaks are escaped in the same way
  // on both sides.
  EXPECT_EQ(sequence[3], R"({"type":"applyAnswer","sdp":)" + json::write(json::Value(std::string(server_answer))) + "}");
  EXPECT_EQ(sequence[4], R"({"type":"openDevices","selection":{}})");
  EXPECT_EQ(next_event([](const std::string& e) { return e.starts_with("delta"); }), "delta 3 Hel");

  // Each 100 ms step is followed by a read of its peaks, so the second round shows that polling
  // repeats and is not a single shot.
  clock.advance(100ms);
  EXPECT_EQ(next_event(levels_only), "levels 3 1200 3400");
  clock.advance(100ms);
  EXPECT_EQ(next_event(levels_only), "levels 3 1200 3400");

  auto muted = rt::oneshot<VoiceReason>();
  EXPECT_EQ(ask(SetMicrophoneMuted{true, std::move(muted.sender)}, muted.receiver), VoiceReason::None);
  // The clock stands still here, so no poll can follow the mute and the last logged request is the
  // mute itself.
  EXPECT_EQ(json::write(host_requests().back()),
            R"({"type":"setAudioControls","controls":{"microphoneMuted":true,"speakerSuppressed":false}})");
  // A second start is refused and must not disturb the first: the host is still alive afterwards,
  // and the final event names generation 3, not 4.
  auto second = rt::oneshot<std::expected<std::string, VoiceReason>>();
  auto busy = ask(StartClientMedia{"v=0\r\n", "rt-2", std::nullopt, 4, std::move(second.sender)}, second.receiver);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, std::unexpected(VoiceReason::Busy));

  const auto pid = host_pid();
  ASSERT_TRUE(pid);
  EXPECT_FALSE(gone(*pid));
  auto stopped = rt::oneshot<VoiceReason>();
  EXPECT_EQ(ask(StopVoice{std::move(stopped.sender)}, stopped.receiver), VoiceReason::None);
  EXPECT_EQ(next_event(ended_only), "ended 3 255");
  // The process may take a moment to disappear after the stop is answered, so this is polled.
  EXPECT_TRUE(test::eventually([&] { return gone(*pid); }));
  EXPECT_FALSE(running->load());
  EXPECT_NE(read_text(dir.path() / "server.log").find("thread/realtime/stop"), std::string::npos);
}

TEST_F(HostMedia, EachFailingStepOfTheStartGivesItsReasonAndLeavesNoHost) {
  struct Case {
    std::string name;
    std::string script;
    // A row that gives {} here sets an empty optional, not this default; the loop then puts the
    // valid manifest in its place.
    std::optional<std::string> manifest = R"({"appVersion":"0.169.1"})";
    std::string account = "chatgpt";
    std::optional<std::string> voice = "ember";
    VoiceReason expected;
  };
  // The reason follows the step that failed: build commit, hello and runtime give
  // NativeRuntimeUnavailable, offer and answer give Protocol, devices give DeviceUnavailable. The
  // long frame, 128 * 1024 + 1 bytes, is an exception: it answers hello but reports Overflow. In
  // the last three rows the host's script is plain and the manifest, voice or account is at fault.
  const std::vector<Case> cases = {
      {"build commit empty", R"({"buildCommit":" \n"})", {}, "chatgpt", "ember", VoiceReason::NativeRuntimeUnavailable},
      {"build commit of 129 bytes", R"({"buildCommit":")" + std::string(129, 'c') + R"("})", {}, "chatgpt", "ember",
       VoiceReason::NativeRuntimeUnavailable},
      {"build commit failing", R"({"buildStatus":1})", {}, "chatgpt", "ember", VoiceReason::NativeRuntimeUnavailable},
      {"hello answered otherwise", R"({"replies":{"hello":{"type":"welcome"}}})", {}, "chatgpt", "ember",
       VoiceReason::NativeRuntimeUnavailable},
      {"the runtime exits", R"({"replies":{"initializeRuntime":"exit"}})", {}, "chatgpt", "ember",
       VoiceReason::NativeRuntimeUnavailable},
      {"an answer instead of an offer", R"({"replies":{"startTransport":{"type":"answer","sdp":"v=0"}}})", {},
       "chatgpt", "ember", VoiceReason::Protocol},
      {"an empty offer", R"({"replies":{"startTransport":{"type":"offer","sdp":""}}})", {}, "chatgpt", "ember",
       VoiceReason::Protocol},
      {"the answer refused", R"({"replies":{"applyAnswer":{"type":"error"}}})", {}, "chatgpt", "ember",
       VoiceReason::Protocol},
      {"devices refused", R"({"replies":{"openDevices":{"type":"error"}}})", {}, "chatgpt", "ember",
       VoiceReason::DeviceUnavailable},
      {"a reply frame too long", R"({"replies":{"hello":{"rawLength":131073}}})", {}, "chatgpt", "ember",
       VoiceReason::Overflow},
      {"a manifest without a version", "{}", R"({"appVersion":"latest"})", "chatgpt", "ember",
       VoiceReason::Unsupported},
      {"a voice not on offer", "{}", {}, "chatgpt", "nova", VoiceReason::Unsupported},
      {"no ChatGPT account", "{}", {}, "apikey", "ember", VoiceReason::ChatgptRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous row's session before its files go; in the first row there is no task to
    // wait for.
    TearDown();
    // Needed before package runs again, because copy_file fails if its target exists. It also
    // clears the old host.pid, which could otherwise be taken for this row's host.
    std::filesystem::remove_all(dir.path() / "pkg");
    std::filesystem::remove(dir.path() / "starts.log");
    stop = rt::CancellationToken();
    running = std::make_shared<std::atomic<bool>>(false);
    package(c.script, c.manifest ? c.manifest : std::optional<std::string>(R"({"appVersion":"0.169.1"})"));
    start(c.account);
    EXPECT_EQ(start_host(c.voice), c.expected);
    // The event must carry the same reason as the reply, so a subscriber learns the cause without
    // seeing the command's answer.
    EXPECT_EQ(next_event(ended_only), "ended 3 " + std::to_string(static_cast<int>(c.expected)));
    // Rows that fail before a host is launched leave no pid file and have nothing to check here.
    if (auto pid = host_pid()) EXPECT_TRUE(test::eventually([&] { return gone(*pid); }));
  }
}

TEST_F(HostMedia, DevicesOpenedLateFailTheStartAfterFiveSeconds) {
  package(R"({"replies":{"openDevices":"silent"}})", std::nullopt);
  start();
  auto reply = rt::oneshot<VoiceReason>();
  // Sent without ask, which would block on the reply while this thread still has to advance the
  // clock.
  ASSERT_TRUE(rt::block_on(runtime, commands->send(StartHostMedia{"rt-1", std::nullopt, 5, std::move(reply.sender)})));
  ASSERT_TRUE(test::eventually([&] { return host_saw("openDevices"); }));
  // Without a manifest there is no device selection.
  EXPECT_EQ(json::write(host_requests().back()), R"({"type":"openDevices"})");
  // Wait for the task to arm its timer first; time advanced before that would not count towards
  // the deadline.
  ASSERT_TRUE(test::eventually([&] { return clock.pending_timers() > 0; }));
  // Together the two steps make 5000 ms, with the second one reaching the limit.
  clock.advance(4999ms);
  clock.advance(1ms);
  auto got = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 20s, reply.receiver.recv()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, VoiceReason::DeviceUnavailable);
  EXPECT_EQ(next_event(ended_only), "ended 5 13");
  const auto pid = host_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::eventually([&] { return gone(*pid); }));
}

TEST_F(HostMedia, TheHostGoesWithAStopDuringItsStartAndWithTheSessionsEnd) {
  {
    package(R"({"replies":{"openDevices":"silent"}})");
    start();
    auto reply = rt::oneshot<VoiceReason>();
    // The start has to stay pending while a stop is sent, so its reply is collected later instead
    // of through ask.
    ASSERT_TRUE(rt::block_on(runtime, commands->send(StartHostMedia{"rt-1", std::nullopt, 1, std::move(reply.sender)})));
    ASSERT_TRUE(test::eventually([&] { return host_saw("openDevices"); }));
    const auto pid = host_pid();
    ASSERT_TRUE(pid);
    auto stopped = rt::oneshot<VoiceReason>();
    // Two replies are due: the stop succeeds, and the start it interrupts is answered with
    // InvalidLease rather than left hanging.
    EXPECT_EQ(ask(StopVoice{std::move(stopped.sender)}, stopped.receiver), VoiceReason::None);
    auto got = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 20s, reply.receiver.recv()));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, VoiceReason::InvalidLease);
    EXPECT_TRUE(test::eventually([&] { return gone(*pid); }));
  }
  TearDown();
  std::filesystem::remove_all(dir.path() / "pkg");
  // TearDown cancelled the old token, and a session started with it would be told to stop at once.
  stop = rt::CancellationToken();
  {
    package();
    start();
    ASSERT_EQ(start_host(), VoiceReason::None);
    const auto pid = host_pid();
    ASSERT_TRUE(pid);
    // Ends the session from outside, without a StopVoice command; the task has to clean up the
    // host by itself.
    stop.cancel();
    EXPECT_EQ(next_event(ended_only), "ended 3 16");
    ASSERT_TRUE(rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 20s, task->join())));
    // The handle has been joined, so it is cleared to keep TearDown from joining it again.
    task.reset();
    EXPECT_TRUE(gone(*pid) || test::eventually([&] { return gone(*pid); }));
    EXPECT_NE(read_text(dir.path() / "server.log").find("thread/realtime/stop"), std::string::npos);
  }
}

TEST_F(HostMedia, AHostThatDiesOrFailsAMuteEndsTheSession) {
  {
    package(R"({"replies":{"inspectAudio":"exit"}})");
    start();
    ASSERT_EQ(start_host(), VoiceReason::None);
    clock.advance(100ms);
    // An end in place of levels: the host died before it could answer with peaks.
    EXPECT_EQ(next_event(levels_only), "ended 3 16");
    // Idle again: a mute finds no host.
    auto muted = rt::oneshot<VoiceReason>();
    EXPECT_EQ(ask(SetMicrophoneMuted{false, std::move(muted.sender)}, muted.receiver), VoiceReason::Busy);
    // The refused mute is followed by one more end event, still with generation 3.
    EXPECT_EQ(next_event(ended_only), "ended 3 16");
  }
  TearDown();
  std::filesystem::remove_all(dir.path() / "pkg");
  stop = rt::CancellationToken();
  {
    package(R"({"replies":{"setAudioControls":{"type":"audioState"}}})");
    // The host stays alive but answers the mute with an audioState reply, which is not accepted.
    start();
    ASSERT_EQ(start_host(), VoiceReason::None);
    const auto pid = host_pid();
    ASSERT_TRUE(pid);
    auto muted = rt::oneshot<VoiceReason>();
    // The caller gets the exact reason, Protocol, while subscribers see the session end with the
    // same number as for a host that died.
    EXPECT_EQ(ask(SetMicrophoneMuted{true, std::move(muted.sender)}, muted.receiver), VoiceReason::Protocol);
    EXPECT_EQ(next_event(ended_only), "ended 3 16");
    EXPECT_TRUE(test::eventually([&] { return gone(*pid); }));
  }
}

// An error ends the realtime session without a "closed": the task stops
// what may be left of it and the runtime may idle again.
TEST_F(HostMedia, ARealtimeErrorLeavesNoRunningFlag) {
  package();
  // The error follows a start that succeeds, and no closed notification comes after it.
  start("chatgpt", R"([["thread/realtime/error", {"threadId": "$THREAD", "message": "boom"}]])");
  auto reply = rt::oneshot<std::expected<std::string, VoiceReason>>();
  // Client media brings its own offer, so no voice host is asked for here.
  auto answer = ask(StartClientMedia{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n", "rt-1", std::nullopt, 2,
                                     std::move(reply.sender)},
                    reply.receiver);
  // Only the arrival of a reply matters; the error may come close behind the start.
  ASSERT_TRUE(answer);
  EXPECT_EQ(next_event(ended_only), "ended 2 16");
  // Polled, because the flag may be cleared a little after the end event is sent.
  EXPECT_TRUE(test::eventually([&] { return !running->load(); }));
  EXPECT_NE(read_text(dir.path() / "server.log").find("thread/realtime/stop"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::harness::codex_voice
