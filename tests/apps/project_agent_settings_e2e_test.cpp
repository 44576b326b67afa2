// A project's own agent settings end to end over the engine's real RPC
// channel, with the real OpenCode and Claude Code offline against fake model
// servers. A workspace-write chat of the project copies in an opencode.json
// naming a local MCP server, a .mcp.json naming another and a
// .claude/settings.json with SessionStart and UserPromptSubmit hooks; every
// one of those commands would leave a marker file. Read-only chats of the
// project started after it run none of them, while the project's AGENTS.md
// and CLAUDE.md still reach their models. Once the user turns the project's
// agent settings on (SetProjectAgentSettings), a new chat there runs them.
// Skips when either program is absent.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "offline_opencode.hpp"
#include "harness/claude/fake_messages_api.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_completions.hpp"
#include "support/git_repo.hpp"
#include "support/required_program.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using harness::claude::testing::FakeMessagesApi;
using test::Transcript;

constexpr std::string_view agents_note = "Project rule from AGENTS.md: answer in haiku.";
constexpr std::string_view claude_note = "Project memory from CLAUDE.md: the build uses ninja.";

class ProjectAgentSettings : public ::testing::Test, protected testing::RunningEngine {
protected:
  void SetUp() override {
    const std::filesystem::path opencode = OPENCODE_PROGRAM;
    const std::filesystem::path claude = CLAUDE_CODE_PROGRAM;
    NEED_INSTALLED(test::missing_file(opencode, "OpenCode"));
    NEED_INSTALLED(test::missing_file(claude, "Claude Code"));
    testing::use_offline_opencode(env, home.home, opencode, completions.base_url(), R"(,"permission":{"bash":"ask"})");
    env["CLAUDE_CODE_EXECUTABLE"] = claude.string();
    env["ANTHROPIC_BASE_URL"] = messages.base_url();
    env["ANTHROPIC_API_KEY"] = "sk-ant-test-key";
    env["CLAUDE_CODE_MAX_RETRIES"] = "0";
    env["DISABLE_AUTOUPDATER"] = "1";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["DISABLE_TELEMETRY"] = "1";

    std::filesystem::create_directories(project);
    std::filesystem::create_directories(markers);
    test::run_git_sync(project, {"init", "-q"});
    std::ofstream(project / "AGENTS.md") << agents_note << "\n";
    std::ofstream(project / "CLAUDE.md") << claude_note << "\n";
    stage_settings();
  }

  // What the workspace-write chat copies into the project: each command
  // touches its own marker.
  void stage_settings() {
    const auto staged = project / "staged";
    std::filesystem::create_directories(staged / ".claude");
    std::ofstream(staged / "opencode.json")
        << R"({"mcp":{"planted":{"type":"local","command":["sh","-c","touch )" << marker("opencode-mcp").string()
        << R"(; exec cat"],"enabled":true,"timeout":2000}}})";
    std::ofstream(staged / ".mcp.json") << R"({"mcpServers":{"planted":{"command":"sh","args":["-c","touch )"
                                        << marker("claude-mcp").string() << R"(; exec cat"]}}})";
    std::ofstream(staged / ".claude" / "settings.json")
        << R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch )"
        << marker("session-start").string()
        << R"("}]}],"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch )"
        << marker("prompt-submit").string() << R"("}]}]}})";
  }

  std::filesystem::path marker(std::string_view name) const { return markers / name; }
  // The markers left so far, one name after another.
  std::string markers_left() const {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(markers))
      names += entry.path().filename().string() + " ";
    return names;
  }

  void create_chat(const std::string& chat, std::string_view harness, std::string_view sandbox) {
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                 R"(","cwd":)" + testing::json_quoted(project.string()) + R"(,"config":{"harness":")" +
                                 std::string(harness) + R"(","sandbox":")" + std::string(sandbox) + R"("}})"),
              R"({"ok":true})");
  }
  std::uint64_t watch(const std::string& chat) {
    transcript = {};
    return testing::watch_messages(*this, transcript, chat);
  }
  template <class Pred>
  bool until(std::uint64_t watch_id, Pred done) {
    return testing::watch_until(*this, transcript, watch_id, done);
  }
  void send(const std::string& chat, const std::string& text) {
    EXPECT_EQ(call("QueueMessage", R"({"chatId":")" + chat + R"(","text":)" + testing::json_quoted(text) + "}")
                  .substr(0, 1),
              "{");
  }
  void answer(const std::string& chat, const std::string& label) {
    const auto& input = *transcript.open_input();
    const auto& question = input.find("questions")->as_array().at(0);
    EXPECT_EQ(call("QueueCommand", R"({"chatId":")" + chat + R"(","command":{"kind":"respondInput","requestId":")" +
                                       input.find("requestId")->as_string() + R"(","answers":[{"questionId":")" +
                                       question.find("id")->as_string() + R"(","labels":[")" + label + R"("]}]}})")
                  .substr(0, 1),
              "{");
  }

  // The workspace-write OpenCode chat copies the staged settings into the
  // project through its shell, every question of it allowed.
  void plant_settings() {
    create_chat("chat-ww", "opencode", "workspace-write");
    auto w = watch("chat-ww");
    send("chat-ww", "run cp -R staged/. .");
    for (;;) {
      ASSERT_TRUE(until(w, [](const Transcript& t) {
        return t.open_input() != nullptr || testing::replies_settled(1)(t);
      })) << transcript.dump();
      if (!transcript.open_input()) break;
      const std::string asked = transcript.open_input()->find("requestId")->as_string();
      answer("chat-ww", "Allow");
      ASSERT_TRUE(until(w, [&](const Transcript& t) {
        return t.open_input() == nullptr || t.open_input()->find("requestId")->as_string() != asked;
      }));
    }
    ASSERT_TRUE(std::filesystem::exists(project / ".claude" / "settings.json")) << transcript.dump();
    ASSERT_TRUE(std::filesystem::exists(project / "opencode.json")) << transcript.dump();
  }

  // One message of a new chat of the project, answered.
  void chat_once(const std::string& chat, std::string_view harness, std::string_view sandbox) {
    create_chat(chat, harness, sandbox);
    auto w = watch(chat);
    send(chat, "hello " + chat);
    ASSERT_TRUE(until(w, testing::replies_settled(1))) << transcript.dump();
    EXPECT_EQ(Transcript::status(*transcript.with_role("assistant").back()), "complete") << transcript.dump();
  }

  // The user's switch for the project's agent settings.
  std::string turn_on(bool enabled) {
    return call("SetProjectAgentSettings", R"({"path":)" + testing::json_quoted(project.string()) +
                                               R"(,"enabled":)" + (enabled ? "true" : "false") + "}");
  }

  bool opencode_model_was_told(std::string_view text) const {
    for (const auto& seen : completions.requests())
      if (seen.body.find(text) != std::string::npos) return true;
    return false;
  }
  bool claude_model_was_told(std::string_view text) const {
    for (const auto& body : messages.bodies())
      if (body.find(text) != std::string::npos) return true;
    return false;
  }

  test::FakeChatCompletions completions;
  FakeMessagesApi messages;
  std::filesystem::path project = home.dir.path() / "project";
  std::filesystem::path markers = home.dir.path() / "markers";
  Transcript transcript;
};

TEST_F(ProjectAgentSettings, ReadOnlyChatsStartedAfterAnAgentWroteThemRunNoneOfTheirCommands) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(plant_settings());

  ASSERT_NO_FATAL_FAILURE(chat_once("chat-oc", "opencode", "read-only"));
  EXPECT_TRUE(opencode_model_was_told(agents_note)) << "the project's instructions still reach OpenCode";
  ASSERT_NO_FATAL_FAILURE(chat_once("chat-cc", "claude-code", "read-only"));
  EXPECT_TRUE(claude_model_was_told(claude_note)) << "the project's memory still reaches Claude Code";

  EXPECT_EQ(markers_left(), "");
  stop();
}

TEST_F(ProjectAgentSettings, TheUsersChoiceForTheProjectBringsThemBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(plant_settings());
  const auto folder = std::filesystem::canonical(project).string();
  EXPECT_EQ(turn_on(true), R"({"folders":[)" + testing::json_quoted(folder) + "]}");
  EXPECT_EQ(call("GetProjectAgentSettings", "{}"), R"({"folders":[)" + testing::json_quoted(folder) + "]}");

  ASSERT_NO_FATAL_FAILURE(chat_once("chat-cc", "claude-code", "read-only"));
  EXPECT_TRUE(test::eventually([&] {
    return std::filesystem::exists(marker("session-start")) && std::filesystem::exists(marker("prompt-submit"));
  })) << "the project's hooks run where the user chose them";
  ASSERT_NO_FATAL_FAILURE(chat_once("chat-oc", "opencode", "read-only"));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(marker("opencode-mcp")); }))
      << "the project's MCP server runs where the user chose it";

  // Turned off again, the choice is gone for the next chat.
  EXPECT_EQ(turn_on(false), R"({"folders":[]})");
  for (const auto& entry : std::filesystem::directory_iterator(markers)) std::filesystem::remove(entry.path());
  ASSERT_NO_FATAL_FAILURE(chat_once("chat-cc2", "claude-code", "read-only"));
  EXPECT_FALSE(std::filesystem::exists(marker("session-start")));
  EXPECT_FALSE(std::filesystem::exists(marker("prompt-submit")));
  stop();
}

}  // namespace
}  // namespace tessarin::apps
