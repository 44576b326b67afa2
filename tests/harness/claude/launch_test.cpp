/*
 * Checks how a `SessionStart` turns into the command line and entry point variable of the Claude
 * program, and which changes between two requests count as a different launch or session. Requests
 * come from `start()` and are then altered field by field. Argument lists are compared as whole
 * vectors, so order counts as much as content. Managed settings are played by files in a temporary
 * directory, which the tests write step by step; the later checks depend on the files written
 * before them.
 */
#include "harness/claude/launch.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "harness/claude/claude_harness.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::claude {
namespace {

using Args = std::vector<std::string>;

// The arguments expected at the front of every command line in the table. They are compared in
// order, so moving one in the launch code means moving it here.
const Args fixed = {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                     "--include-partial-messages", "--replay-user-messages", "--thinking-display", "summarized",
                     "--permission-prompt-tool", "stdio"};

Args with_fixed(Args tail) {
  Args all = fixed;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// `options` is JSON text and its parse result is dereferenced unchecked, so it must be valid for
// `doc::ModelOptions`.
SessionStart start(std::optional<std::string> model = std::nullopt, std::optional<ReasoningLevel> level = std::nullopt,
                   std::string_view options = "{}") {
  SessionStart s;
  s.model = std::move(model);
  s.reasoning = level;
  s.model_options = *json::read<doc::ModelOptions>(std::string(options));
  return s;
}

TEST(ClaudeLaunch, CommandLineTable) {
  harness::testing::TempDir dir;
  // Neither file exists yet, so the table runs without managed settings. The last check of this
  // test creates the second one.
  ManagedPaths none{dir.path() / "managed-settings.json", dir.path() / "managed-mcp.json"};
  struct Case {
    const char* name;
    SessionStart start;
    bool title;
    Args args;
  };
  auto resumed = start();
  resumed.resume = "abc";
  // The environment is given as B, A while the expected config lists A, B: the output is ordered
  // by name.
  resumed.mcp_server = doc::McpServer{"tessarin", "/bin/engine", {"mcp"}, {{"B", "2"}, {"A", "1"}}};
  auto approving = start();
  approving.auto_approve = true;
  auto titled = start();
  // This server is expected to be left out: the title row wants an empty mcpServers object even
  // though the request carries one.
  titled.mcp_server = doc::McpServer{"tessarin", "/bin/engine", {}, {}};
  titled.cwd = "/w/project";
  auto in_folder = start();
  in_folder.cwd = "/w/project";
  auto project_on = in_folder;
  project_on.project_settings = true;
  // The pairs to compare: xhigh stays "xhigh" for opus but becomes "max" for haiku; ultracode
  // gives "max" and also a settings entry; ultrathink gives no --effort at all. The 1m window is a
  // suffix on the model name. Turning project settings on removes --setting-sources instead of
  // adding a value to it.
  const Case cases[] = {
      {"plain", start(), false, with_fixed({"--permission-mode", "default", "--setting-sources", "user"})},
      {"in a folder", in_folder, false,
       with_fixed({"--permission-mode", "default", "--setting-sources", "user"})},
      {"project settings on", project_on, false, with_fixed({"--permission-mode", "default"})},
      {"opus xhigh", start("claude-opus-4-8", ReasoningLevel::Xhigh), false,
       with_fixed({"--model", "claude-opus-4-8", "--effort", "xhigh", "--permission-mode", "default",
                   "--setting-sources", "user"})},
      {"haiku xhigh", start("claude-haiku-4-5", ReasoningLevel::Xhigh), false,
       with_fixed({"--model", "claude-haiku-4-5", "--effort", "max", "--permission-mode", "default",
                   "--setting-sources", "user"})},
      {"ultracode", start("claude-haiku-4-5", ReasoningLevel::Ultracode), false,
       with_fixed({"--model", "claude-haiku-4-5", "--effort", "max", "--permission-mode", "default", "--settings",
                   R"({"ultracode":true})", "--setting-sources", "user"})},
      {"1m", start("claude-sonnet-5", std::nullopt, R"({"contextWindow":"1m"})"), false,
       with_fixed({"--model", "claude-sonnet-5[1m]", "--permission-mode", "default", "--setting-sources", "user"})},
      {"flags", start(std::nullopt, ReasoningLevel::Ultrathink, R"({"fastMode":"on","thinking":true})"), false,
       with_fixed({"--permission-mode", "default", "--settings", R"({"fastMode":true,"alwaysThinkingEnabled":true})",
                   "--setting-sources", "user"})},
      {"bypass", approving, false,
       with_fixed({"--permission-mode", "bypassPermissions", "--dangerously-skip-permissions", "--setting-sources",
                   "user"})},
      {"resume and mcp", resumed, false,
       with_fixed({"--permission-mode", "default", "--resume=abc", "--setting-sources", "user", "--mcp-config",
                   R"({"mcpServers":{"tessarin":{"command":"/bin/engine","args":["mcp"],"env":{"A":"1","B":"2"}}}})"})},
      {"title", titled, true,
       with_fixed({"--permission-mode", "default", "--system-prompt", std::string(title_prompt), "--tools", "",
                   "--mcp-config", R"({"mcpServers":{}})", "--setting-sources", "", "--strict-mcp-config"})},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_args(c.start, c.title, none), c.args) << c.name;

  // A read-only chat keeps the CLI asking, so file changes can be refused.
  auto read_only = approving;
  read_only.sandbox = SandboxMode::ReadOnly;
  // `read_only` still has `auto_approve` set, so this shows that the sandbox mode wins over it.
  // `base_args` leaves out --setting-sources, which `launch_args` adds.
  EXPECT_EQ(base_args(read_only), with_fixed({"--permission-mode", "default"}));
  // With a managed MCP file the title launch does not force strict MCP.
  dir.write("managed-mcp.json", "{}");
  // In the table's title row --strict-mcp-config is the last argument. Here the last one is the
  // argument that came before it.
  EXPECT_EQ(launch_args(titled, true, none).back(), "");
}

// Adds one source at a time, from weakest to strongest: the built-in name, the request's own
// environment, the user's settings file, the managed settings file. Files stay in place between
// steps, so each check runs with the earlier sources still present.
TEST(ClaudeLaunch, EntryPointSources) {
  harness::testing::TempDir dir;
  ManagedPaths managed{dir.path() / "managed-settings.json", dir.path() / "none.json"};
  // Points the user's settings at the temporary directory, which is why writing cfg/settings.json
  // below takes effect.
  std::map<std::string, std::string> env = {{"CLAUDE_CONFIG_DIR", (dir.path() / "cfg").string()}};
  auto entry = [&](const std::map<std::string, std::string>& e) {
    // A new command for each call, so that a value set by an earlier check cannot show up in a
    // later one.
    process::Command c("x", env::Environment::from_process());
    set_entrypoint(c, e, testing::process_env(), managed);
    return c.effective_env("CLAUDE_CODE_ENTRYPOINT");
  };
  EXPECT_EQ(entry(env), "tessarin");
  auto with_own = env;
  with_own["CLAUDE_CODE_ENTRYPOINT"] = "own";
  EXPECT_EQ(entry(with_own), "own");
  dir.write("cfg/settings.json", R"({"env":{"CLAUDE_CODE_ENTRYPOINT":"user"}})");
  EXPECT_EQ(entry(with_own), "user");
  dir.write("managed-settings.json", R"({"env":{"CLAUDE_CODE_ENTRYPOINT":""}})");
  EXPECT_EQ(entry(with_own), "user");
  dir.write("managed-settings.json", R"({"env":{"CLAUDE_CODE_ENTRYPOINT":"managed"}})");
  EXPECT_EQ(entry(with_own), "managed");
}

// Two comparisons of different strictness. A new model changes the launch but not the session; a
// new folder, approval mode or project setting changes both; a new prompt leaves the launch the
// same.
TEST(ClaudeLaunch, ComparingRunRequests) {
  ClaudeHarness harness(testing::process_env(), ClaudeSettings{.clock = rt::system_clock()});
  auto a = start("claude-opus-4-8", ReasoningLevel::High);
  a.cwd = "/w";
  auto text_only = a;
  text_only.prompt = "other";
  EXPECT_TRUE(harness.same_launch_config(a, text_only));
  auto model = a;
  model.model = "claude-sonnet-5";
  EXPECT_FALSE(harness.same_launch_config(a, model));
  EXPECT_TRUE(harness.same_session_config(a, model));
  auto folder = a;
  folder.cwd = "/v";
  EXPECT_FALSE(harness.same_launch_config(a, folder));
  EXPECT_FALSE(harness.same_session_config(a, folder));
  auto approve = a;
  approve.auto_approve = true;
  EXPECT_FALSE(harness.same_launch_config(a, approve));
  EXPECT_FALSE(harness.same_session_config(a, approve));
  // Project settings on or off is a launch argument: a new program.
  auto project_on = a;
  project_on.project_settings = true;
  EXPECT_FALSE(harness.same_launch_config(a, project_on));
  EXPECT_FALSE(harness.same_session_config(a, project_on));
  // Built from the request that has approval on, so the check below proves that the title request
  // clears it.
  auto title = ClaudeHarness::title_request(approve);
  EXPECT_FALSE(title.auto_approve);
}

}  // namespace
}  // namespace tessarin::harness::claude
