// The connection to the Codex voice host: its frames at their limits over
// real pipes, the reply checks of its calls, the late reply on the
// simulated clock, the manifest's device-selection rule, the reaper that
// owns the host process, and the pinned real host answering "hello" through
// this framing.
#include "harness/codex/voice_media_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "harness/codex/host_media_start.hpp"
#include "harness/codex/voice_host.hpp"
#include "harness/process/output.hpp"
#include "support/eventually.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::harness::codex_voice {
namespace {

using std::chrono::seconds;

// Each end closes when its holder is destroyed or assigned over. Closing the write end is what
// gives the reader its end of stream, so which side holds which end matters in the tests below.
struct Pipe {
  fs::UniqueFd read;
  fs::UniqueFd write;
};
// Close-on-exec keeps the ends out of child processes. A child that inherited a write end would
// hold the stream open after the test had closed its own copy.
Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

// Most significant byte first; each cast keeps the low eight bits. 131073 is 0x00020001 and
// becomes the bytes 00 02 00 01.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A write may take only part of the bytes, hence the loop. A frame of 131072 bytes is larger than
// a Linux pipe holds by default (65536), so this can block until the other side reads. An error
// just ends the loop and shows up later as a wrong outcome.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The request the host side reads: its JSON, or "" at the end of the stream.
std::string read_request(int fd) {
  // Unsigned, so that a byte above 127 is not sign-extended when the length is put together.
  unsigned char header[4];
  std::size_t got = 0;
  while (got < 4) {
    const auto n = ::read(fd, header + got, 4 - got);
    // An end of stream and a read error look the same to the caller, and so does a header or body
    // that stops halfway.
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  // Each byte is widened before its shift. The header 00 00 00 10 gives 16, the length of
  // {"type":"hello"}.
  std::string body((std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
                       header[3],
                   '\0');
  got = 0;
  while (got < body.size()) {
    const auto n = ::read(fd, body.data() + got, body.size() - got);
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  return body;
}

// Gives the reason's number or the reply's type. A reply with no string under "type" is printed
// whole, so a failed check shows what arrived.
std::string outcome(const std::expected<json::Value, VoiceReason>& reply) {
  if (!reply) return "reason " + std::to_string(static_cast<int>(reply.error()));
  const auto* type = reply->find("type");
  return "reply " + (type && type->is_string() ? type->as_string() : json::write(*reply));
}

// A host over pipes whose other ends the test holds.
struct PipedHost {
  // Declared first and so destroyed last: the host runs on this runtime's executor.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  Pipe requests = make_pipe();
  Pipe replies = make_pipe();
  // The host's copy shares its state with this one, so a test can see here that the host has ended
  // its own lifetime.
  rt::CancellationToken lifetime;
  std::unique_ptr<VoiceHost> host;

  // The host takes the write end of the requests and the read end of the replies, which leaves the
  // test with the opposite two. The late-reply test passes a simulated clock; the others run on
  // the system clock.
  explicit PipedHost(const rt::Clock& clock = rt::system_clock()) {
    host = std::make_unique<VoiceHost>(runtime.executor(), std::move(requests.write), std::move(replies.read),
                                       lifetime, clock, false);
  }
  ~PipedHost() {
    // The host goes before the runtime it works on is shut down.
    host.reset();
    runtime.shutdown();
  }
  // One exchange while the host side answers `reply` bytes (and closes).
  std::string exchange_with(json::Value request, std::string reply, bool close_after = true) {
    std::string seen;
    // The host side needs its own thread: this one blocks in the exchange until the reply is
    // there, and a reply of full size can't be written in one go unless someone is reading it.
    std::thread side([&] {
      seen = read_request(requests.read.get());
      write_all(replies.write.get(), reply);
      // The close is what ends the "cut short" and "no header" cases. With the pipe left open the
      // exchange would wait for more bytes until its 20 seconds ran out.
      if (close_after) replies.write = fs::UniqueFd();
    });
    // Two layers come back: the outer one tells whether the task finished, the inner one holds the
    // reply or the reason.
    auto got = rt::block_on(runtime, host->exchange(std::move(request), seconds(20)));
    // The thread uses this function's locals by reference, and destroying a thread that was not
    // joined ends the program.
    side.join();
    return got ? outcome(*got) : "task failed";
  }
};

TEST(VoiceMediaHost, FramesAreBoundedBothWays) {
  const std::string ready = R"({"type":"ready"})";
  // A reply of exactly 131072 bytes of JSON.
  const std::string head = R"({"type":"big","pad":")";
  // The head is 21 bytes and the closing quote and brace are 2, so 131049 letters bring the JSON
  // to exactly 131072. The four length bytes are not counted.
  const std::string big = head + std::string(max_host_frame_bytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), max_host_frame_bytes);
  struct Case {
    std::string name;
    std::string reply;
    std::string expected;
  };
  // A length outside 1 to 131072 is refused with reason 12. A stream that ends early, or a body
  // that isn't JSON, gives reason 16: "cut short" announces 40 bytes and sends 8.
  const std::vector<Case> cases = {
      {"a reply", be32(ready.size()) + ready, "reply ready"},
      {"131072 bytes", be32(big.size()) + big, "reply big"},
      {"announcing 0 bytes", be32(0), "reason 12"},
      {"announcing 131073 bytes", be32(131073), "reason 12"},
      {"cut short", be32(40) + R"({"type":)", "reason 16"},
      {"no header", "", "reason 16"},
      {"not JSON", be32(5) + "ready", "reason 16"},
  };
  for (const auto& c : cases) {
    PipedHost piped;
    EXPECT_EQ(piped.exchange_with(host_request("hello"), c.reply), c.expected) << c.name;
  }

  {  // The request is written type first, compact, behind its length.
    PipedHost piped;
    json::Object members;
    members.set("protocol", 1);
    members.set("buildCommit", "abc");
    std::string seen;
    std::thread side([&] {
      seen = read_request(piped.requests.read.get());
      write_all(piped.replies.write.get(), be32(ready.size()) + ready);
    });
    auto got = rt::block_on(piped.runtime, piped.host->exchange(host_request("hello", std::move(members)), seconds(5)));
    side.join();
    EXPECT_EQ(seen, R"({"type":"hello","protocol":1,"buildCommit":"abc"})");
  }
  {  // A request longer than a frame is not sent at all.
    PipedHost piped;
    json::Object members;
    // The value alone fills a whole frame, so the JSON around it takes the request over the limit.
    members.set("sdp", std::string(max_host_frame_bytes, 'v'));
    // No thread plays the host here, since the refusal has to come without a byte being read or
    // answered.
    auto got = rt::block_on(piped.runtime, piped.host->exchange(host_request("applyAnswer", std::move(members)), seconds(5)));
    ASSERT_TRUE(got);
    EXPECT_EQ(outcome(*got), "reason 12");
    piped.host.reset();  // closes the host's input: the host side reads its end
    // This read must follow the reset. While the host still held the write end, an empty pipe
    // would block it for good.
    EXPECT_EQ(read_request(piped.requests.read.get()), "");
  }
}

TEST(VoiceMediaHost, CallsCheckTheirRepliesAndAWrongOneEndsTheHost) {
  const auto framed = [](std::string_view json) { return be32(json.size()) + std::string(json); };
  {
    PipedHost piped;
    std::thread side([&] {
      (void)read_request(piped.requests.read.get());
      write_all(piped.replies.write.get(), framed(R"({"type":"runtimeReady"})"));
    });
    auto r = rt::block_on(piped.runtime, piped.host->call(host_request("initializeRuntime"), "runtimeReady", seconds(5)));
    side.join();
    // The result also carries whether the task finished, and compares equal only if it did and
    // gave this value.
    EXPECT_EQ(r, VoiceReason::None);
    EXPECT_FALSE(piped.lifetime.is_cancelled());
  }
  {
    PipedHost piped;
    std::thread side([&] {
      (void)read_request(piped.requests.read.get());
      // A complete, valid frame, but its type is not the "ready" the call expects. That is enough
      // to cancel the shared lifetime, where the matching reply above left it alone.
      write_all(piped.replies.write.get(), framed(R"({"type":"error","message":"no"})"));
    });
    auto r = rt::block_on(piped.runtime, piped.host->call(host_request("hello"), "ready", seconds(5)));
    side.join();
    EXPECT_EQ(r, VoiceReason::Protocol);
    EXPECT_TRUE(piped.lifetime.is_cancelled());
    // A host whose lifetime ended answers nothing more.
    auto after = rt::block_on(piped.runtime, piped.host->exchange(host_request("inspectAudio"), seconds(5)));
    ASSERT_TRUE(after);
    // Nobody reads or answers this request, so the reason comes from the ended lifetime and not
    // from a reply.
    EXPECT_EQ(outcome(*after), "reason 16");
  }
  struct Peaks {
    std::string reply;
    std::string expected;
  };
  // Both peaks must be present and within 0 to 65535; the first row uses both ends of that range,
  // the next two step just outside it. The last row has valid peaks under another type, so the
  // type is checked as well as the numbers.
  const std::vector<Peaks> peaks = {
      {R"({"type":"audioState","state":{"microphonePeak":0,"speakerPeak":65535}})", "0 65535"},
      {R"({"type":"audioState","state":{"microphonePeak":65536,"speakerPeak":1}})", "reason 16"},
      {R"({"type":"audioState","state":{"microphonePeak":-1,"speakerPeak":1}})", "reason 16"},
      {R"({"type":"audioState","state":{"microphonePeak":3}})", "reason 16"},
      {R"({"type":"audioLevels","state":{"microphonePeak":1,"speakerPeak":1}})", "reason 16"},
  };
  for (const auto& p : peaks) {
    PipedHost piped;
    std::string seen;
    std::thread side([&] {
      seen = read_request(piped.requests.read.get());
      write_all(piped.replies.write.get(), framed(p.reply));
    });
    auto got = rt::block_on(piped.runtime, piped.host->inspect_audio());
    side.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(seen, R"({"type":"inspectAudio"})");
    // The first star opens the task's result, the next one or the arrow the reading inside it. The
    // line above it has made sure that the task finished.
    EXPECT_EQ(*got ? std::to_string((*got)->microphone) + " " + std::to_string((*got)->speaker)
                   : "reason " + std::to_string(static_cast<int>((*got).error())),
              p.expected)
        << p.reply;
  }
  {
    PipedHost piped;
    std::string seen;
    std::thread side([&] {
      seen = read_request(piped.requests.read.get());
      write_all(piped.replies.write.get(), framed(R"({"type":"audioControlsApplied"})"));
    });
    auto r = rt::block_on(piped.runtime, piped.host->set_microphone_muted(true));
    side.join();
    EXPECT_EQ(r, VoiceReason::None);
    // The call takes one flag, yet the message carries both controls, with speakerSuppressed as
    // false.
    EXPECT_EQ(seen, R"({"type":"setAudioControls","controls":{"microphoneMuted":true,"speakerSuppressed":false}})");
  }
}

TEST(VoiceMediaHost, AReplyLaterThanItsLimitIsAProtocolFailure) {
  // Time moves on this clock only when the test advances it. It is declared before the piped host
  // so that it outlives it.
  rt::SimClock clock;
  PipedHost piped(clock);
  // Spawned rather than waited for, because this thread has to read the request and then move the
  // clock while the exchange is pending.
  auto exchange = rt::spawn(piped.runtime.executor(), piped.host->exchange(host_request("openDevices"), seconds(5)));
  EXPECT_EQ(read_request(piped.requests.read.get()), R"({"type":"openDevices"})");
  // The timer must be registered before time moves. Were the clock advanced first, the limit would
  // be counted from the later time and the steps below would not reach it.
  ASSERT_TRUE(test::eventually([&] { return clock.pending_timers() > 0; }));
  clock.advance(std::chrono::milliseconds(4999));
  // Passes when the wait fails: the timer gets 100 real milliseconds to go off too early, at 4999
  // of its 5000, and must still be pending afterwards.
  EXPECT_FALSE(test::eventually([&] { return clock.pending_timers() == 0; }, std::chrono::milliseconds(100)));
  // The last millisecond makes it exactly 5000, so the limit itself already counts as too late.
  clock.advance(std::chrono::milliseconds(1));
  auto got = rt::block_on(piped.runtime, exchange.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(outcome(*got), "reason 16");
}

TEST(VoiceMediaHost, DeviceSelectionNeedsAManifestOf0_161_0) {
  struct Case {
    std::string name;
    std::optional<std::string> manifest;
    std::string expected;
  };
  // A missing manifest is a plain "false", not an error. One that parses but has no usable version
  // string in appVersion gives reason 1, and one that doesn't parse gives 17. As with the package
  // version, a pre-release of the minimum, 0.161.0-beta.2, is still below it.
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, "false"},
      {"0.161.0", R"({"appVersion":"0.161.0"})", "true"},
      {"0.169.1", R"({"appVersion":"0.169.1","buildCommit":"c376"})", "true"},
      {"pre-release of 0.161.0", R"({"appVersion":"0.161.0-beta.2"})", "false"},
      {"0.160.9", R"({"appVersion":"0.160.9"})", "false"},
      {"a word", R"({"appVersion":"stable"})", "reason 1"},
      {"a number", R"({"appVersion":161})", "reason 1"},
      {"no appVersion", R"({"schemaVersion":1})", "reason 1"},
      {"not JSON", "{", "reason 17"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto host = dir.path() / "voice" / "bin" / "codex-voice-host";
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "#!/bin/sh\n";
    // The manifest lies in the voice folder, one level above the host's bin folder, and is looked
    // up from the host's path alone.
    if (c.manifest) std::ofstream(dir.path() / "voice" / "manifest.json") << *c.manifest;
    auto got = host_selection_supported(host);
    EXPECT_EQ(got ? (*got ? "true" : "false") : "reason " + std::to_string(static_cast<int>(got.error())), c.expected)
        << c.name;
  }
  {  // A manifest that cannot be read (a folder in its place).
    test::TempDir dir;
    const auto host = dir.path() / "voice" / "bin" / "codex-voice-host";
    std::filesystem::create_directories(host.parent_path());
    // Something is there under the manifest's name, so this must come out as a failure and not as
    // the "false" of a missing manifest.
    std::filesystem::create_directories(dir.path() / "voice" / "manifest.json");
    auto got = host_selection_supported(host);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), VoiceReason::NativeRuntimeUnavailable);
  }
}

// Signal 0 only asks whether the process exists. One that has exited but was not waited for still
// does, so true means killed and reaped. Checking for ESRCH keeps a refused permission from
// counting as gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(VoiceMediaHost, TheReaperKillsTheHostWhenItsLifetimeEndsAndOnlyThen) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  {  // Cancelled: the running host is killed and reaped.
    process::Command command("sleep", env::Environment::from_process());
    // Long enough that the process can't end by itself during the test, so its end has to come
    // from the reaper.
    command.arg("60");
    command.kill_on_drop = true;
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error().message();
    // Read before the child is moved into the reaper, after which this test no longer has it.
    const pid_t pid = *child->pid();
    rt::CancellationToken lifetime;
    auto reaper = rt::spawn(runtime.executor(), voice_host_reaper(std::move(*child), lifetime));
    // Again the wait is meant to fail: for 200 milliseconds the reaper must leave a running host
    // alone.
    EXPECT_FALSE(test::eventually([&] { return gone(pid); }, std::chrono::milliseconds(200)));
    lifetime.cancel();
    EXPECT_TRUE(rt::block_on(runtime, reaper.join()));
    EXPECT_TRUE(test::eventually([&] { return gone(pid); }));
  }
  {  // Exited on its own: the reaper ends and leaves the lifetime alone.
    // The program exits at once, so the reaper ends through the child's exit while the token is
    // never cancelled.
    process::Command command("true", env::Environment::from_process());
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error().message();
    rt::CancellationToken lifetime;
    auto reaper = rt::spawn(runtime.executor(), voice_host_reaper(std::move(*child), lifetime));
    EXPECT_TRUE(rt::block_on(runtime, reaper.join()));
    EXPECT_FALSE(lifetime.is_cancelled());
  }
  {  // Dropping the connection ends the lifetime, so the host goes with it.
    process::Command command("sleep", env::Environment::from_process());
    command.arg("60");
    // The connection takes over the child's two pipes, so they have to be asked for before the
    // spawn.
    command.stdin_mode = process::Stdio::pipe;
    command.stdout_mode = process::Stdio::pipe;
    command.kill_on_drop = true;
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error().message();
    const pid_t pid = *child->pid();
    rt::CancellationToken lifetime;
    // The pipes are taken out of the child first; the rest of it is then moved into the reaper,
    // which owns the process from there on.
    auto host = std::make_unique<VoiceHost>(runtime.executor(), std::move(child->stdin_pipe),
                                            std::move(child->stdout_pipe), lifetime, rt::system_clock(), false);
    auto reaper = rt::spawn(runtime.executor(), voice_host_reaper(std::move(*child), lifetime));
    // The test doesn't cancel the token here; dropping the connection has to do it. Closing the
    // pipes would not be enough, since sleep never reads its input and would run on for its 60
    // seconds.
    host.reset();
    EXPECT_TRUE(rt::block_on(runtime, reaper.join()));
    EXPECT_TRUE(test::eventually([&] { return gone(pid); }));
  }
}

#ifdef TESSARIN_CODEX_AGENT_DIR
TEST(VoiceMediaHost, ThePinnedHostAnswersHelloThroughTheseFrames) {
  const std::filesystem::path program = std::filesystem::path(TESSARIN_CODEX_AGENT_DIR) / "node_modules" / "@openai" / "codex-linux-x64" /
                              "vendor" / "x86_64-unknown-linux-musl" / "bin" / "codex";
  NEED_INSTALLED(test::missing_file(program, "the pinned Codex CLI"));
  auto found = find_voice_host(program);
  ASSERT_TRUE(found) << static_cast<int>(found.error());
  auto selection = host_selection_supported(*found);
  ASSERT_TRUE(selection);
  EXPECT_TRUE(*selection);  // 0.169.1
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  // A first, short run asks the host for its build commit, because the hello below has to carry
  // it. The conversation then needs a second process, as this one ends after answering.
  auto probe = voice_host_command(*found, env::Environment::from_process());
  probe.arg("--build-commit");
  probe.stdout_mode = process::Stdio::pipe;
  probe.stderr_mode = process::Stdio::pipe;
  auto probed = process::spawn(probe);
  ASSERT_TRUE(probed) << probed.error().message();
  auto run = rt::block_on(runtime, process::collect_run(std::move(*probed)));
  ASSERT_TRUE(run) << run.error().message();
  // The output may end in a newline, which would otherwise become part of the commit sent in the
  // hello.
  std::string commit = run->out;
  while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();

  auto command = voice_host_command(*found, env::Environment::from_process());
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = *child->pid();
  rt::CancellationToken lifetime;
  auto host = std::make_unique<VoiceHost>(runtime.executor(), std::move(child->stdin_pipe),
                                          std::move(child->stdout_pipe), lifetime, rt::system_clock(), true);
  auto reaper = rt::spawn(runtime.executor(), voice_host_reaper(std::move(*child), lifetime));
  json::Object hello;
  hello.set("protocol", 1);
  hello.set("buildCommit", commit);
  // This limit runs on the system clock, and 30 seconds leave a real process time to start.
  auto ready = rt::block_on(runtime, host->call(host_request("hello", std::move(hello)), "ready", seconds(30)));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, VoiceReason::None);
  // The connection has to go before the join: the reaper waits for the lifetime to end or the host
  // to exit, and a host still connected gives it neither.
  host.reset();
  EXPECT_TRUE(rt::block_on(runtime, reaper.join()));
  EXPECT_TRUE(test::eventually([&] { return gone(pid); }));
}
#endif

}  // namespace
}  // namespace tessarin::harness::codex_voice
