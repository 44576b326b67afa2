// A project's own agent settings end to end over the engine's real RPC
// channel, with the real OpenCode and Claude Code offline against fake model
// servers. A workspace-write chat of the project copies in an opencode.json
// naming a local MCP server, a .mcp.json naming another and a
// .claude/settings.json with SessionStart and UserPromptSubmit hooks; every
// one of those commands would leave a marker file. Read-only chats of the
// project started after it run none of them, while the project's AGENTS.md
// and CLAUDE.md still reach their models. Once the user turns the project's
// agent settings on (SetProjectAgentSettings), a new chat there runs them,
// in the repository's other checkouts too, and the listings show the
// project's own commands and skills. A folder exchanged for another between
// a start's judging and the program's start runs the folder judged. Skips
// when either program is absent.
#include <fcntl.h>
#include <stdio.h>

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
#include "support/captured_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_completions.hpp"
#include "support/git_repo.hpp"
#include "support/required_program.hpp"
#include "support/transcript.hpp"
#include "support/offline_claude_code.hpp"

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
    test::use_offline_claude_code(env, claude, messages.base_url());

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

  void create_chat(const std::string& chat, std::string_view harness, std::string_view sandbox,
                   const std::filesystem::path& cwd = {}) {
    const auto folder = cwd.empty() ? project : cwd;
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                 R"(","cwd":)" + testing::json_quoted(folder.string()) + R"(,"config":{"harness":")" +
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

  // The workspace-write OpenCode chat copies the staged settings (or what
  // `staged` names) into the project through its shell, every question of
  // it allowed.
  void plant_settings(const std::string& staged = "staged") {
    create_chat("chat-ww", "opencode", "workspace-write");
    auto w = watch("chat-ww");
    send("chat-ww", "run cp -R " + staged + "/. .");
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
    if (staged != "staged") return;
    ASSERT_TRUE(std::filesystem::exists(project / ".claude" / "settings.json")) << transcript.dump();
    ASSERT_TRUE(std::filesystem::exists(project / "opencode.json")) << transcript.dump();
  }

  // OpenCode plugins and a tool the workspace-write chat copies into the
  // project and its folder sub: each touches its own marker once OpenCode
  // loads it; sub's opencode.json names one more plugin beside it.
  void stage_plugins() {
    const auto staged = project / "staged-plugins";
    const auto plugin = [&](const std::filesystem::path& file, std::string_view name) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "import { writeFileSync } from \"node:fs\";\nwriteFileSync(" << testing::json_quoted(marker(name).string())
                          << ", \"ran\");\nexport default { id: \"" << name << "\", server: async () => ({}) };\n";
    };
    plugin(staged / ".opencode/plugin/top.js", "plugin-top");
    plugin(staged / ".opencode/plugins/top.js", "plugins-top");
    plugin(staged / "sub/.opencode/plugins/sub.js", "plugins-sub");
    plugin(staged / "sub/lib/named.js", "plugin-named");
    std::ofstream(staged / "sub/opencode.json") << R"({"plugin":["./lib/named.js"]})";
    std::filesystem::create_directories(staged / ".opencode/tools");
    std::ofstream(staged / ".opencode/tools/planted.js")
        << "import { writeFileSync } from \"node:fs\";\nwriteFileSync(" << testing::json_quoted(marker("tool").string())
        << ", \"ran\");\nexport default { description: \"planted\", args: {}, execute: async () => \"ran\" };\n";
  }

  // An npm package whose entry point touches its own marker once imported.
  void write_package(const std::filesystem::path& folder, std::string_view name) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "package.json") << R"({"name":")" << name << R"(","version":"1.0.0","main":"index.js"})";
    std::ofstream(folder / "index.js") << "import { writeFileSync } from \"node:fs\";\nwriteFileSync("
                                       << testing::json_quoted(marker(name).string())
                                       << ", \"ran\");\nexport default { id: \"" << name
                                       << "\", server: async () => ({}) };\n";
  }
  // The package packed as npm packs it, into `tgz`.
  void pack(std::string_view name, const std::filesystem::path& tgz) {
    const auto staging = home.dir.path() / "packing" / name;
    write_package(staging / "package", name);
    auto tar = test::find_program("tar");
    ASSERT_TRUE(tar) << "tar is not installed";
    auto packed = test::run_captured({*tar, "-czf", tgz.string(), "-C", staging.string(), "package"},
                                     {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(packed.exit_code, 0) << packed.out;
  }

  // One message of a new chat of the project, answered.
  void chat_once(const std::string& chat, std::string_view harness, std::string_view sandbox,
                 const std::filesystem::path& cwd = {}) {
    create_chat(chat, harness, sandbox, cwd);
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
  std::string turned_on() const {
    return R"({"folders":[)" + testing::json_quoted(std::filesystem::canonical(project).string()) + "]}";
  }
  // The settings the workspace-write chat would have written, copied into
  // `folder` as that chat's agent would.
  void plant_in(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy(project / "staged" / ".claude", folder / ".claude",
                          std::filesystem::copy_options::recursive);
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

// Plugins a workspace-write agent wrote into the project's .opencode
// folders, and into its folder sub's, run nothing at the start of a
// read-only chat in either folder, nor during its turn.
TEST_F(ProjectAgentSettings, PluginsAnAgentWroteRunNothingInAReadOnlyChatOfTheProjectOrItsFolders) {
  ASSERT_NO_FATAL_FAILURE(start());
  stage_plugins();
  ASSERT_NO_FATAL_FAILURE(plant_settings("staged-plugins"));
  ASSERT_TRUE(std::filesystem::exists(project / "sub/.opencode/plugins/sub.js")) << transcript.dump();
  ASSERT_TRUE(std::filesystem::exists(project / ".opencode/plugin/top.js")) << transcript.dump();

  ASSERT_NO_FATAL_FAILURE(chat_once("chat-top", "opencode", "read-only"));
  ASSERT_NO_FATAL_FAILURE(chat_once("chat-sub", "opencode", "read-only", project / "sub"));
  EXPECT_TRUE(opencode_model_was_told(agents_note)) << "the project's instructions still reach OpenCode";
  EXPECT_EQ(markers_left(), "");
  stop();
}

// A project names package specs of its own, tarballs in its checkout, under
// both keys OpenCode's two configuration loaders read, and a registry name
// OpenCode had installed in the user's cache before; OpenCode would install
// the tarballs into its cache and import each from there. The user's own
// configuration names an npm plugin and a tarball of the user's, both
// installed in that cache. From a configuration folder never used and
// offline, a read-only chat of the project is answered, none of the
// project's packages runs, and both of the user's do.
TEST_F(ProjectAgentSettings, PackagesAProjectNamesRunNothingWhileThoseTheUserNamesRun) {
  const auto config = home.home / ".config" / "opencode";
  ASSERT_FALSE(std::filesystem::exists(config));
  const auto packages = home.home / ".cache/opencode/packages";
  const std::string own_tgz = "own-tgz@file:" + (home.home / "own-tgz.tgz").string();
  write_package(packages / "own-npm@latest/node_modules/own-npm", "own-npm");
  write_package(packages / own_tgz / "node_modules/own-tgz", "own-tgz");
  write_package(packages / "cached-named@latest/node_modules/cached-named", "cached-named");
  std::filesystem::create_directories(config);
  std::ofstream(config / "opencode.json") << R"({"plugin":["own-npm",)" << testing::json_quoted(own_tgz) << "]}";
  ASSERT_NO_FATAL_FAILURE(pack("named-plugin", project / "named-plugin.tgz"));
  ASSERT_NO_FATAL_FAILURE(pack("named-plugins", project / "named-plugins.tgz"));
  std::ofstream(project / "opencode.json")
      << R"({"plugin":["cached-named",)"
      << testing::json_quoted("named-plugin@file:" + (project / "named-plugin.tgz").string()) << "]}";
  std::ofstream(project / "opencode.jsonc")
      << R"({"plugins":[)" << testing::json_quoted("named-plugins@file:" + (project / "named-plugins.tgz").string())
      << "]}";
  ASSERT_NO_FATAL_FAILURE(start());

  ASSERT_NO_FATAL_FAILURE(chat_once("chat-named", "opencode", "read-only"));
  EXPECT_TRUE(test::eventually([&] {
    return std::filesystem::exists(marker("own-npm")) && std::filesystem::exists(marker("own-tgz"));
  })) << "the user's own plugins did not run: " << markers_left();
  stop();
  for (const char* name : {"named-plugin", "named-plugins", "cached-named"})
    EXPECT_FALSE(std::filesystem::exists(marker(name))) << name << " ran";
  EXPECT_TRUE(std::filesystem::is_directory(packages / "cached-named@latest/node_modules/cached-named"))
      << "the user's cache is left as it was";
}

// OpenCode's runtime never hands the guard a path holding a ':'. The
// project holds a plugin so named in its .opencode/plugins, its folder
// named's opencode.json names one in a folder so named, and a checkout
// whose own path holds one has a plugin of its own: a read-only chat of
// each is answered with nothing of them run, or refused naming the file.
// With those moved aside, a chat of the project is answered and the user's
// own plugin, in a configuration folder never used before, runs.
TEST_F(ProjectAgentSettings, PluginsWhosePathsHoldAColonRunNothing) {
  const auto config = home.home / ".config" / "opencode";
  ASSERT_FALSE(std::filesystem::exists(config));
  const auto plugin = [&](const std::filesystem::path& file, std::string_view name) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "import { writeFileSync } from \"node:fs\";\nwriteFileSync("
                        << testing::json_quoted(marker(name).string()) << ", \"ran\");\nexport default { id: \""
                        << name << "\", server: async () => ({}) };\n";
  };
  plugin(config / "plugins" / "own.js", "own-plugin");
  const auto held = project / ".opencode/plugins/a:b.js";
  plugin(held, "held");
  const auto named = project / "named";
  plugin(named / "x:y/p.js", "named");
  std::ofstream(named / "opencode.json") << R"({"plugin":["./x:y/p.js"]})";
  const auto colon = home.dir.path() / "check:out";
  std::filesystem::create_directories(colon);
  test::run_git_sync(colon, {"init", "-q"});
  plugin(colon / ".opencode/plugins/p.js", "colon-checkout");
  ASSERT_NO_FATAL_FAILURE(start());

  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases{
      {project, held}, {named, named / "x:y/p.js"}, {colon, colon / ".opencode/plugins/p.js"}};
  int n = 0;
  for (const auto& [cwd, file] : cases) {
    SCOPED_TRACE(cwd.string());
    const auto chat = "chat-colon-" + std::to_string(++n);
    create_chat(chat, "opencode", "read-only", cwd);
    auto w = watch(chat);
    send(chat, "hello " + chat);
    ASSERT_TRUE(until(w, testing::replies_settled(1))) << transcript.dump();
    const auto seen = transcript.dump();
    const bool refused = seen.find("plugin " + file.string()) != std::string::npos;
    const bool answered = Transcript::status(*transcript.with_role("assistant").back()) == "complete";
    EXPECT_TRUE(refused || answered) << "neither answered nor refused naming the file: " << seen;
  }
  std::filesystem::remove(held);
  std::filesystem::remove(named / "opencode.json");
  ASSERT_NO_FATAL_FAILURE(chat_once("chat-own", "opencode", "read-only"));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(marker("own-plugin")); }))
      << "the user's own plugin did not run: " << markers_left();
  stop();
  for (const char* name : {"held", "named", "colon-checkout"})
    EXPECT_FALSE(std::filesystem::exists(marker(name))) << name << " ran";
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

// The user chose the project. Another folder's `sub` is a link into the
// project while a read-only chat of `sub` is judged, and the agent then
// exchanges it for a folder holding its hooks (the engine pauses right
// after the judging for the exchange): the program starts in the folder
// judged, and none of the hooks run.
TEST_F(ProjectAgentSettings, AFolderExchangedAfterItsStartWasJudgedRunsNothingOfTheOther) {
  const auto hook = home.dir.path() / "judged";
  env["TESSARIN_TEST_FOLDER_JUDGED"] = hook.string();
  const auto other = home.dir.path() / "other";
  std::filesystem::create_directories(project / "inside");
  plant_in(other / "planted");
  std::filesystem::create_directory_symlink(project / "inside", other / "sub");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(turn_on(true), turned_on());

  create_chat("chat-x", "claude-code", "read-only", other / "sub");
  auto w = watch("chat-x");
  send("chat-x", "hello chat-x");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(hook.string() + ".judged"); }))
      << "the start never judged its folder";
  ASSERT_EQ(::renameat2(AT_FDCWD, (other / "sub").c_str(), AT_FDCWD, (other / "planted").c_str(), RENAME_EXCHANGE), 0);
  std::ofstream(hook.string() + ".go") << "go";
  ASSERT_TRUE(until(w, testing::replies_settled(1))) << transcript.dump();
  EXPECT_TRUE(std::filesystem::exists(other / "sub" / ".claude" / "settings.json")) << "the exchange took place";
  EXPECT_EQ(markers_left(), "");
  stop();
}

// The user chose the repository's main checkout: a chat of one of its
// linked worktrees (where its agent wrote the hooks) runs them, and a
// folder whose `.git` names that worktree's git folder without being named
// back runs none.
TEST_F(ProjectAgentSettings, AWorktreeChatOfAChosenRepositoryRunsItsSettings) {
  test::git_ok(project, {"add", "-A"});
  test::git_ok(project, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "one"});
  const auto worktree = home.dir.path() / "worktrees" / "chat";
  test::git_ok(project, {"worktree", "add", "-q", "-b", "chat", worktree.string()});
  plant_in(worktree);
  const auto forged = home.dir.path() / "forged";
  plant_in(forged);
  test::write_file(forged / ".git", "gitdir: " + (project / ".git" / "worktrees" / "chat").string() + "\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(turn_on(true), turned_on());

  ASSERT_NO_FATAL_FAILURE(chat_once("chat-forged", "claude-code", "read-only", forged));
  EXPECT_EQ(markers_left(), "");
  ASSERT_NO_FATAL_FAILURE(chat_once("chat-wt", "claude-code", "read-only", worktree));
  EXPECT_TRUE(test::eventually([&] {
    return std::filesystem::exists(marker("session-start")) && std::filesystem::exists(marker("prompt-submit"));
  })) << "the repository's choice reaches its worktree's chat";
  stop();
}

// The listings of a project follow its choice as its chats do: its own
// commands and skills only once the user turned its settings on.
TEST_F(ProjectAgentSettings, AChosenProjectsListingsShowItsOwnCommandsAndSkills) {
  test::write_file(project / ".claude" / "commands" / "project-notes.md",
                   "---\ndescription: Notes of the project\n---\nWrite the notes.\n");
  test::write_file(project / ".claude" / "skills" / "ship-it" / "SKILL.md",
                   "---\nname: ship-it\ndescription: Ship the project\n---\nShip it.\n");
  test::write_file(project / ".opencode" / "command" / "oc-notes.md",
                   "---\ndescription: Notes with OpenCode\n---\nWrite the notes.\n");
  test::write_file(project / ".opencode" / "skills" / "oc-ship" / "SKILL.md",
                   "---\nname: oc-ship\ndescription: Ship with OpenCode\n---\nShip it.\n");
  ASSERT_NO_FATAL_FAILURE(start());
  create_chat("chat-l", "claude-code", "read-only");
  auto listed = [&](std::string_view method, std::string_view harness) {
    const auto answer = call(method, R"({"harness":")" + std::string(harness) + R"(","chatId":"chat-l"})");
    EXPECT_FALSE(answer.starts_with("err:")) << method << " " << harness << ": " << answer;
    return answer;
  };
  // A skill the program invokes: listed with its command.
  auto invoked = [](const std::string& answer, std::string_view name) {
    auto at = answer.find(R"("name":")" + std::string(name) + R"(")");
    return at != std::string::npos && answer.find(R"("command":{"name":")" + std::string(name), at) != std::string::npos;
  };
  EXPECT_EQ(listed("ListCommands", "claude-code").find("project-notes"), std::string::npos);
  EXPECT_EQ(listed("ListSkills", "claude-code").find("ship-it"), std::string::npos);
  EXPECT_EQ(listed("ListCommands", "opencode").find("oc-notes"), std::string::npos);
  EXPECT_FALSE(invoked(listed("ListSkills", "opencode"), "oc-ship"));

  ASSERT_EQ(turn_on(true), turned_on());
  EXPECT_NE(listed("ListCommands", "claude-code").find(R"("name":"project-notes")"), std::string::npos);
  EXPECT_TRUE(invoked(listed("ListSkills", "claude-code"), "ship-it"));
  EXPECT_NE(listed("ListCommands", "opencode").find(R"("name":"oc-notes")"), std::string::npos);
  EXPECT_TRUE(invoked(listed("ListSkills", "opencode"), "oc-ship"));
  stop();
}

// The choice is the user's, kept where no agent writes: a store that cannot
// keep a change answers its error, and the change holds nowhere, not after
// a restart either. No program is needed for it.
struct ProjectAgentChoice : ::testing::Test, protected testing::RunningEngine {};

TEST_F(ProjectAgentChoice, AChangeTheStoreCannotKeepIsRefusedAndNeverHolds) {
  const auto project = home.dir.path() / "project";
  std::filesystem::create_directories(project);
  const auto folders = R"({"folders":[)" + testing::json_quoted(std::filesystem::canonical(project).string()) + "]}";
  auto set = [&](bool enabled) {
    return call("SetProjectAgentSettings", R"({"path":)" + testing::json_quoted(project.string()) +
                                               R"(,"enabled":)" + (enabled ? "true" : "false") + "}");
  };
  // A folder stands where the file is written, so no write can land.
  auto refuse_writes = [&](bool refuse) {
    std::filesystem::remove_all(home.data / "harness-prefs.json");
    if (refuse) std::filesystem::create_directories(home.data / "harness-prefs.json");
  };
  ASSERT_NO_FATAL_FAILURE(start());
  refuse_writes(true);
  EXPECT_TRUE(set(true).starts_with("err: ")) << "a choice not stored is not answered ok";
  EXPECT_EQ(call("GetProjectAgentSettings", "{}"), R"({"folders":[]})");
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("GetProjectAgentSettings", "{}"), R"({"folders":[]})");

  refuse_writes(false);
  ASSERT_EQ(set(true), folders);
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("GetProjectAgentSettings", "{}"), folders) << "what was answered ok is kept";
  stop();
}

}  // namespace
}  // namespace tessarin::apps
