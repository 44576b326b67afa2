// A chat's turn through the session runtime with the Claude Code adapter.
// The real program (installed into the build folder by scripts/setup) runs
// offline against a fake Messages API on loopback: its reply and tool call
// land in the chat document, a message steered into the running turn splits
// the reply, an interrupt ends the turn, and the API's error statuses show
// as the adapter's texts. These tests skip when the program is absent. The
// scripted fake program stands in for what the real one cannot be made to
// do: a child that ignores the interrupt and SIGTERM, stopped by the
// escalation on the simulated clock.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env/environment.hpp"
#include "base/json/parse.hpp"
#include "engine/sessions/support.hpp"
#include "harness/claude/claude_harness.hpp"
#include "harness/claude/fake_messages_api.hpp"
#include "support/proc_table.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using harness::claude::testing::FakeMessagesApi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::filesystem::path claude_program() {
  auto bin = env::Environment::from_process().raw("TESSARIN_TEST_BIN_DIR").value_or("bin");
  return std::filesystem::absolute(std::filesystem::path(bin) / ".." / "agents" / "claude-code" / "node_modules" / ".bin" / "claude");
}


class ClaudeTurns : public SessionsTest {
protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // as in the engine

  void use_program(std::filesystem::path program) {
    harness::claude::ClaudeSettings settings{.clock = clock};
    settings.executable = std::move(program);
    harnesses->insert_ready(doc::HarnessKind::ClaudeCode,
                            std::make_shared<harness::claude::ClaudeHarness>(env::Environment::from_process(), settings));
    make_sessions();
  }

  TurnStart claude_turn(std::string prompt, std::map<std::string, std::string> env) const {
    auto t = turn("chat-1", std::move(prompt), "msg-1");
    t.kind = doc::HarnessKind::ClaudeCode;
    t.request.harness = doc::HarnessKind::ClaudeCode;
    t.request.env = std::move(env);
    return t;
  }

  bool chat_has(std::string_view wanted) {
    for (const auto& line : transcript("chat-1"))
      if (line.find(wanted) != std::string::npos) return true;
    return false;
  }

  std::string shown() {
    std::string out;
    for (const auto& line : transcript("chat-1")) out += line + "\n";
    return out;
  }
};

// The real program against the fake Messages API.
class RealClaudeTurns : public ClaudeTurns {
protected:
  void SetUp() override {
    ClaudeTurns::SetUp();
    NEED_INSTALLED(test::missing_file(claude_program(), "Claude Code"));
    use_program(claude_program());
  }

  TurnStart real_turn(std::string prompt) const {
    auto home = dir / "home";
    return claude_turn(std::move(prompt), {{"HOME", home.string()},
                                           {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
                                           {"ANTHROPIC_BASE_URL", api.base_url()},
                                           {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                                           {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                           {"DISABLE_AUTOUPDATER", "1"},
                                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                           {"DISABLE_TELEMETRY", "1"}});
  }

  FakeMessagesApi api;
};

TEST_F(RealClaudeTurns, AToolCallAndItsReplyLandInTheChat) {
  std::filesystem::create_directories(work);
  const auto notes = work / "notes.txt";
  std::ofstream(notes) << "the notes say hello\n";
  auto runtime_id = start(real_turn("read " + notes.string()));
  ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
  ASSERT_TRUE(pump_until([&] { return outcome("chat-1").has_value(); })) << shown();
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text", "assistant:complete:tool,text=Hello from the fake API."));
  auto tags = journal->tags("chat-1");
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "toolCall"), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "toolResult"), 1);
  // The session stays for the chat's next message.
  EXPECT_TRUE(sessions->entry_equals("chat-1", runtime_id));
}

TEST_F(RealClaudeTurns, AMessageSteeredIntoTheRunningTurnSplitsTheReply) {
  api.push(FakeMessagesApi::held({"part one", " and the rest"}));
  api.push(FakeMessagesApi::text({"part two"}));
  auto runtime_id = start(real_turn("first"));
  ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
  ASSERT_TRUE(pump_until([&] { return api.holding() == 1 && chat_has("text=part one"); })) << shown();
  auto steered = finish(sessions->steer_turn({"chat-1", "more", "msg-2", clock.wall_ms()}));
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, SteerOutcome::Delivered);
  ASSERT_TRUE(pump_until([&] { return outcome("chat-1").has_value(); })) << shown();
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  // The program gives up the answer under way for the steered message.
  EXPECT_EQ(api.holding(), 0);
  EXPECT_EQ(api.streamed(), 2);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=first", "assistant:complete:text=part one",
                                                "user:complete:text=more", "assistant:complete:text=part two"));
  auto tags = journal->tags("chat-1");
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "steered"), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "done"), 1);
  EXPECT_TRUE(sessions->entry_equals("chat-1", runtime_id));
}

TEST_F(RealClaudeTurns, AnInterruptEndsTheTurnAndTheSession) {
  api.push(FakeMessagesApi::held({"working", " on it"}));
  auto runtime_id = start(real_turn("first"));
  ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
  ASSERT_TRUE(pump_until([&] { return api.holding() == 1 && chat_has("text=working"); })) << shown();
  auto interrupt = rt::spawn(runtime.executor(), sessions->interrupt_turn("chat-1"));
  ASSERT_TRUE(pump_until([&] { return interrupt.is_finished(); }));
  ASSERT_TRUE(pump_until([&] { return outcome("chat-1").has_value(); })) << shown();
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=first", "assistant:aborted:text=working"));
  EXPECT_EQ(journal->tags("chat-1").back(), "done");
  // The runtime ends with its program, which gave up its request.
  ASSERT_TRUE(pump_until([&] { return !sessions->has_runtime("chat-1"); }));
  EXPECT_EQ(api.holding(), 0);
}

TEST_F(RealClaudeTurns, TheApisErrorStatusesShowInTheChat) {
  struct Case {
    std::string chat;
    std::vector<FakeMessagesApi::Reply> replies;
    std::string retries;
    std::string shown;
    TurnOutcomeStatus outcome;
  };
  const std::vector<Case> cases = {
      {"chat-500", {FakeMessagesApi::error(500, "api_error", "Internal server error")}, "0",
       "assistant:complete:error=Claude had a server error — try again.", TurnOutcomeStatus::Errored},
      // The program counts an overloaded API among the server errors.
      {"chat-529", {FakeMessagesApi::error(529, "overloaded_error", "Overloaded")}, "0",
       "assistant:complete:error=Claude had a server error — try again.", TurnOutcomeStatus::Errored},
      {"chat-429",
       {FakeMessagesApi::error(429, "rate_limit_error", "Number of request tokens has exceeded your rate limit",
                               {{"retry-after", "30"},
                                {"anthropic-ratelimit-requests-limit", "50"},
                                {"anthropic-ratelimit-requests-remaining", "0"},
                                {"anthropic-ratelimit-requests-reset", "2026-12-18T12:00:00Z"}})},
       "0", "assistant:complete:error=Claude usage limit reached — try again after the limit resets.",
       TurnOutcomeStatus::Errored},
      // A failed request that its retry gets through shows only the reply.
      {"chat-retry", {FakeMessagesApi::error(500, "api_error", "Internal server error"), FakeMessagesApi::text({"recovered"})},
       "1", "assistant:complete:text=recovered", TurnOutcomeStatus::Completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    for (const auto& reply : c.replies) api.push(reply);
    auto t = real_turn("hello");
    t.chat_id = c.chat;
    t.request.env["CLAUDE_CODE_MAX_RETRIES"] = c.retries;
    auto runtime_id = start(std::move(t));
    ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
    ASSERT_TRUE(pump_until([&] { return outcome(c.chat).has_value(); }));
    EXPECT_EQ(outcome(c.chat), c.outcome);
    EXPECT_THAT(transcript(c.chat), ElementsAre("user:complete:text=hello", c.shown));
  }
}

// The scripted fake program (run by node).
class FakeClaudeTurns : public ClaudeTurns {
protected:
  void SetUp() override {
    ClaudeTurns::SetUp();
    NEED_INSTALLED(test::missing_command("node"));  // the fake Claude Code program runs on it
    use_program(FAKE_CLAUDE);
  }

  TurnStart fake_turn(std::string prompt) const {
    return claude_turn(std::move(prompt), {{"HOME", (dir / "home").string()}, {"FAKE_CLAUDE_RECORD", record().string()}});
  }

  std::filesystem::path record() const { return dir / "record.jsonl"; }

  // The program's notes: its start, the lines it read, the signals it saw.
  std::vector<json::Value> notes() const {
    std::vector<json::Value> out;
    std::ifstream in(record());
    std::string line;
    while (std::getline(in, line))
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
  bool noted(std::string_view key, std::string_view text = {}) const {
    for (const auto& n : notes())
      if (const auto* v = n.find(key); v && (text.empty() || (v->is_string() && v->as_string() == text))) return true;
    return false;
  }
  std::vector<pid_t> noted_pids(std::string_view key) const {
    std::vector<pid_t> out;
    for (const auto& n : notes()) {
      const auto* v = n.find(key);
      if (!v) continue;
      if (v->is_array())
        for (const auto& p : v->as_array()) out.push_back(static_cast<pid_t>(p.as_uint()));
      else
        out.push_back(static_cast<pid_t>(v->as_uint()));
    }
    return out;
  }

  std::string noted_text() const {
    std::ifstream in(record());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Lets real time pass for the program, without moving the simulated clock.
  void real_wait(std::chrono::milliseconds d) {
    for (auto waited = std::chrono::milliseconds(0); waited < d; waited += std::chrono::milliseconds(10)) {
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Running and not a zombie.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const auto stat = test::proc_stat(pid);
  return !stat || stat->state != 'Z';
}

TEST_F(FakeClaudeTurns, AStoppedSessionWhoseProgramIgnoresEveryRequestIsTerminatedThenKilled) {
  auto runtime_id = start(fake_turn("stubborn"));
  ASSERT_FALSE(runtime_id.starts_with("error")) << runtime_id;
  ASSERT_TRUE(pump_until([&] { return chat_has("text=working") && noted_pids("pids").size() == 2; })) << shown();
  const pid_t program = noted_pids("pid").at(0);
  const auto descendants = noted_pids("pids");  // one in the program's group, one in a session of its own

  auto stop = rt::spawn(runtime.executor(), sessions->stop_chat_session("chat-1"));
  const auto interrupt = R"({"type":"control_request","request_id":"int_1","request":{"subtype":"interrupt"}})";
  ASSERT_TRUE(pump_until([&] { return noted("stdin", interrupt); })) << noted_text();
  // Nothing is signalled before the interrupt delay has passed.
  advance(std::chrono::milliseconds(1900));
  real_wait(std::chrono::milliseconds(300));
  EXPECT_FALSE(noted("signal"));
  EXPECT_TRUE(alive(descendants[0]));
  // Then SIGTERM to the program's group: the program ignores it.
  advance(std::chrono::milliseconds(100));
  for (int i = 0; i < 300 && !noted("signal", "SIGTERM"); ++i) real_wait(std::chrono::milliseconds(10));
  EXPECT_TRUE(noted("signal", "SIGTERM"));
  EXPECT_TRUE(alive(program));
  EXPECT_FALSE(stop.is_finished());
  // SIGKILL once the kill grace has passed; the descendant that left the
  // group goes with the session's end.
  advance(std::chrono::milliseconds(2900));
  real_wait(std::chrono::milliseconds(200));
  EXPECT_TRUE(alive(program));
  advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(pump_until([&] { return stop.is_finished() && !sessions->has_runtime("chat-1"); }));
  EXPECT_FALSE(alive(program));
  for (pid_t pid : descendants) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=stubborn", "assistant:aborted:text=working"));
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
