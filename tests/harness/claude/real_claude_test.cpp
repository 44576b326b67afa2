// The real Claude Code program (installed into the build folder by
// scripts/setup) through the adapter, offline: ANTHROPIC_BASE_URL points at a
// fake Messages API on loopback. Skips when the program is absent.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json/codec.hpp"
#include "base/runtime/task.hpp"
#include "fake_messages_api.hpp"
#include "harness/claude/claude_harness.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness::claude {
namespace {

namespace ev = doc::event;
using namespace std::chrono_literals;

class RealClaude : public ::testing::Test {
protected:
  void SetUp() override {
    NEED_INSTALLED(test::missing_file(CLAUDE_CODE_PROGRAM, "Claude Code"));
    std::signal(SIGPIPE, SIG_IGN);
  }

  SessionStart request(const std::string& prompt) {
    SessionStart s;
    s.prompt = prompt;
    s.cwd = work().string();
    s.env = {{"HOME", dir.path().string()},
             {"CLAUDE_CONFIG_DIR", (dir.path() / ".claude").string()},
             {"ANTHROPIC_BASE_URL", api.base_url()},
             {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
             {"DISABLE_AUTOUPDATER", "1"},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
             {"DISABLE_TELEMETRY", "1"}};
    return s;
  }

  std::filesystem::path work() const { return dir.path() / "work"; }

  // Runs one turn through the adapter: every event up to its done, then the
  // session ends (its child stopped) before the runtime goes.
  std::vector<AgentEvent> run_turn(const SessionStart& start) {
    ClaudeSettings settings{.clock = rt::system_clock()};
    settings.executable = std::filesystem::path(CLAUDE_CODE_PROGRAM);
    ClaudeHarness harness(harness::testing::process_env(), settings);
    auto commands = rt::channel<SessionInput>(4);
    auto released = std::make_shared<std::atomic<bool>>(false);
    EventSink sink;
    sink.commands = std::move(commands.receiver);
    sink.turn_state = std::shared_ptr<void>(nullptr, [released](void*) { released->store(true); });
    auto op = harness.run(start, std::move(sink));
    auto started = rt::block_on(runtime, std::move(op));
    EXPECT_TRUE(started && *started) << (started && !*started ? started->error().text() : "");
    if (!started || !*started) return {};
    auto stream = std::move(**started);
    std::vector<AgentEvent> events;
    for (;;) {
      auto next = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 90s, stream->next()));
      EXPECT_TRUE(next) << "no event for 90 s; requests: " << api.requests().size();
      if (!next || !*next) break;
      events.push_back(std::move(**next));
      if (std::holds_alternative<ev::Done>(events.back())) break;
    }
    stream.reset();
    for (int i = 0; i < 500 && !released->load(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(released->load());
    return events;
  }

  static std::string seen(const std::vector<AgentEvent>& events) {
    std::string out;
    for (const auto& e : events) out += json::write(e) + "\n";
    return out;
  }

  harness::testing::TempDir dir;
  testing::FakeMessagesApi api;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(RealClaude, ATurnWithAToolCallArrivesAsAgentEvents) {
  std::filesystem::create_directories(work());
  const auto notes = work() / "notes.txt";
  std::ofstream(notes) << "the notes say hello\n";
  auto events = run_turn(request("read " + notes.string()));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ev::Done>(events.back())) << seen(events);
  EXPECT_EQ(std::get<ev::Done>(events.back()).status, doc::DoneStatus::Completed) << seen(events);
  bool started_event = false, read_call = false, result = false;
  std::string text;
  for (const auto& e : events) {
    if (std::holds_alternative<ev::SessionStarted>(e)) started_event = true;
    if (const auto* call = std::get_if<ev::ToolCall>(&e))
      if (const auto* read = std::get_if<doc::tool::ReadFile>(&call->call); read && read->path == notes.string())
        read_call = true;
    if (const auto* r = std::get_if<ev::ToolResult>(&e); r && r->id == "toolu_fake_1") result = true;
    if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
  }
  EXPECT_TRUE(started_event) << seen(events);
  EXPECT_TRUE(read_call) << seen(events);
  EXPECT_TRUE(result) << seen(events);
  EXPECT_EQ(text, "Hello from the fake API.") << seen(events);
}

}  // namespace
}  // namespace tessarin::harness::claude
