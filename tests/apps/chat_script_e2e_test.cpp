// scripts/chat against the engine program, as a script that drives it sees
// it: `send` prints the reply and exits 0; a turn that ends in an error (the
// agent program missing, the mock agent's error turn) prints the error and
// exits 1, and so does a chat that does not exist, where nothing is sent.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_process.hpp"
#include "support/captured_run.hpp"
#include "support/required_program.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;

struct ChatScript : ::testing::Test, testing::RunningEngine {
  void SetUp() override {
    NEED_INSTALLED(test::missing_python_module("websockets", "python3-websockets"));
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    if (client) stop();
  }
  // Both output streams of one run of the script.
  test::CapturedRun chat(std::vector<std::string> args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", CHAT_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto port = engine->wait_for_port();
    return test::run_captured(argv,
                              {{"HOME", home.home.string()},
                               {"PATH", "/usr/bin:/bin"},
                               {"TESSARIN_DATA_DIR", home.data.string()},
                               {"TESSARIN_IPC_PORT", std::to_string(port.value_or(0))}},
                              std::nullopt, 90s);
  }
  std::string new_chat(const std::string& agent) {
    auto made = chat({"new", "--agent", agent});
    EXPECT_EQ(made.exit_code, 0) << made.out;
    while (!made.out.empty() && made.out.back() == '\n') made.out.pop_back();
    return made.out;
  }
};

TEST_F(ChatScript, SendExitsNonZeroWhenTheTurnEndsInAnError) {
  struct Case {
    const char* agent;
    const char* text;
    int exit_code;
    const char* shown;
  };
  const Case cases[] = {
      {"mock", "hello", 0, "Mock harness reporting in."},
      {"mock", "/error the build is broken", 1, "[error] the build is broken"},
      // No Claude Code anywhere the engine looks.
      {"claude-code", "hello", 1, "[error] harness binary not found: claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + ": " + c.text);
    const std::string id = new_chat(c.agent);
    ASSERT_FALSE(id.empty());
    const auto sent = chat({"send", id, c.text});
    EXPECT_EQ(sent.exit_code, c.exit_code) << sent.out;
    EXPECT_NE(sent.out.find(c.shown), std::string::npos) << sent.out;
  }
}

TEST_F(ChatScript, SendIntoAChatThatDoesNotExistSendsNothing) {
  const auto sent = chat({"send", "no-such-chat", "hello"});
  EXPECT_EQ(sent.exit_code, 1) << sent.out;
  EXPECT_NE(sent.out.find("no chat no-such-chat"), std::string::npos) << sent.out;
  const auto listed = chat({"list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_EQ(listed.out.find("no-such-chat"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace tessarin::apps
