// The model catalog, skills, turn requests, the executable search and the
// npm installation probes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/codex/catalog.hpp"
#include "harness/codex/executable.hpp"
#include "harness/codex/json_text.hpp"
#include "harness/codex/turn_requests.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::codex {
namespace {

using ::testing::ElementsAre;
using testing::js;
using R = ReasoningLevel;

TEST(CodexCatalog, BuiltinCatalog) {
  auto models = builtin_models();
  ASSERT_EQ(models.size(), 9u);
  EXPECT_EQ(models.front().id, "gpt-6-astra");
  EXPECT_EQ(models[4].id, "gpt-daybreak-blue-latest");
  EXPECT_TRUE(models[4].options.empty());
  EXPECT_EQ(json::write(models[0].options), R"([{"id":"serviceTier","label":"Service Tier","choices":[{"id":"default","label":"Standard"},{"id":"fast","label":"Fast"}],"defaultChoice":"default"}])");
}

TEST(CodexCatalog, ModelEntries) {
  struct Case {
    std::string element;
    std::optional<std::string> model;  // the Model's JSON, none when skipped
    bool is_default = false;
  };
  std::vector<Case> cases{
      {R"({"model":"  ","id":"x"})", std::nullopt},
      {R"({"id":" m1 ","hidden":false})", R"({"id":"m1","label":"m1","reasoningLevels":[],"options":[]})"},
      {R"({"id":"h","hidden":true})", std::nullopt},
      {R"({"model":"m","displayName":"","description":" d ","upgrade":"n2","isDefault":true,
           "supportedReasoningEfforts":["low",{"reasoningEffort":"xhigh"},"bogus","low"]})",
       R"j({"id":"m","label":"m","description":"d (upgrade: n2)","reasoningLevels":["low","xhigh","low"],"options":[]})j", true},
      {R"({"model":"m","upgrade":"n2"})", R"j({"id":"m","label":"m","description":"(upgrade: n2)","reasoningLevels":[],"options":[]})j"},
      {R"({"model":"m","serviceTiers":[{"id":"priority"}],"additionalSpeedTiers":["fast","flex"],"defaultServiceTier":"priority"})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[{"id":"serviceTier","label":"Service Tier","choices":[{"id":"default","label":"Standard"},{"id":"fast","label":"Fast"},{"id":"flex","label":"Flex"}],"defaultChoice":"fast"}]})"},
      {R"({"model":"m","serviceTiers":[{"id":"ultrafast","name":"Zoom"}],"defaultServiceTier":"nope"})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[{"id":"serviceTier","label":"Service Tier","choices":[{"id":"default","label":"Standard"},{"id":"ultrafast","label":"Zoom"}],"defaultChoice":"default"}]})"},
  };
  for (const auto& c : cases) {
    auto entry = model_entry(js(c.element));
    EXPECT_EQ(entry ? std::optional(json::write(entry->first)) : std::nullopt, c.model) << c.element;
    if (entry) EXPECT_EQ(entry->second, c.is_default) << c.element;
  }
}

TEST(CodexCatalog, PagesKeepTheFirstEntryAndMoveTheDefaultFirst) {
  ModelPages pages;
  auto next = pages.add_page(js(R"({"data":[{"id":"a"},{"id":"b"}],"nextCursor":"c1"})"));
  EXPECT_EQ(next, "c1");
  next = pages.add_page(js(R"({"data":[{"id":"a","displayName":"Second"},{"id":"c","isDefault":true}],"nextCursor":"c1"})"));
  EXPECT_FALSE(next);  // a cursor given before ends the paging
  auto models = std::move(pages).finish();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "c");
  EXPECT_EQ(models[1].label, "a");
}

TEST(CodexCatalog, Skills) {
  auto skills = skills_from_answer(js(R"({"data":[
      {"skills":[{"name":"lint","path":"/s/lint","description":"d","interface":{"shortDescription":"short"}},
                 {"name":"two words","path":"/s/x"},{"name":"ctl","path":"/s/\u0001"},{"name":"off","path":"/s/off","enabled":false}]},
      {"skills":[{"name":"lint","path":"/s/lint"},{"name":"lint","path":"/other/lint","description":"o"}]},
      {"nope":1}]})"));
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].description, "short");
  EXPECT_FALSE(skills[1].enabled);
  EXPECT_EQ(skills[2].path, "/other/lint");
  EXPECT_TRUE(skills_from_answer(js(R"([])")).empty());
}

TEST(CodexTurnRequests, TurnStartParameters) {
  SessionStart start;
  start.sandbox = SandboxMode::WorkspaceWrite;
  start.reasoning = R::Ultrathink;
  start.model = "m";
  start.model_options["serviceTier"] = "fast";
  EXPECT_EQ(json::write(turn_start_params("t", "untrusted", start, "hello")),
            R"({"threadId":"t","input":[{"type":"text","text":"hello"}],"approvalPolicy":"untrusted","sandboxPolicy":{"type":"workspaceWrite","networkAccess":true},"summary":"auto","model":"m","effort":"xhigh","serviceTier":"fast"})");
  SessionStart plain;
  plain.sandbox = SandboxMode::ReadOnly;
  plain.model_options["serviceTier"] = "default";
  EXPECT_EQ(json::write(turn_start_params("t", "never", plain, "x")),
            R"({"threadId":"t","input":[{"type":"text","text":"x"}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"summary":"auto"})");
}

TEST(CodexTurnRequests, ApprovalPolicyFollowsTheChat) {
  SessionStart start;
  EXPECT_EQ(approval_policy(start), "untrusted");
  start.auto_approve = true;
  EXPECT_EQ(approval_policy(start), "never");
}

TEST(CodexTurnRequests, SlashCommands) {
  struct Case {
    std::string prompt;
    std::string outcome;  // "none", "error: ...", or "method params"
  };
  std::vector<Case> cases{
      {"/review", R"(review/start {"threadId":"t","delivery":"inline","target":{"type":"uncommittedChanges"}})"},
      {"/review check the parser", R"(review/start {"threadId":"t","delivery":"inline","target":{"type":"custom","instructions":"check the parser"}})"},
      {"/compact", R"(thread/compact/start {"threadId":"t"})"},
      {"/compact   ", R"(thread/compact/start {"threadId":"t"})"},
      {"/compact now", "error: harness protocol error: /compact takes no arguments; send other text separately"},
      {"/compact\nlater", "error: harness protocol error: /compact takes no arguments; send other text separately"},
      {"/status", "error: harness protocol error: /status is not mapped in Tessarin's Codex integration. Available commands: /compact and /review."},
      {"/unknown-thing", "none"},
      {"plain text", "none"},
  };
  for (const auto& c : cases) {
    auto r = command_request(c.prompt, "t");
    std::string got = !r ? "error: " + r.error().text() : !*r ? "none" : (*r)->method + " " + json::write((*r)->params);
    EXPECT_EQ(got, c.outcome) << c.prompt;
  }
}

TEST(CodexTurnRequests, LaunchComparison) {
  SessionStart a;
  a.cwd = "/w";
  a.reasoning = R::High;
  SessionStart b = a;
  b.reasoning = R::Max;
  EXPECT_FALSE(same_launch_config(a, b));
  a.reasoning = R::Minimal;
  b.reasoning = R::Low;
  EXPECT_TRUE(same_launch_config(a, b));
  a.reasoning = R::Ultracode;
  b.reasoning = R::Xhigh;
  EXPECT_TRUE(same_launch_config(a, b));
  a.model = "m";
  b.model.reset();
  EXPECT_FALSE(same_session_config(a, b));
  EXPECT_TRUE(same_session_config(b, a));
}

TEST(CodexExecutable, Resolution) {
  testing::TempDir dir;
  auto program = dir.write("bin/codex", "#!/bin/sh\n", 0755);
  auto other = dir.write("other/codex", "#!/bin/sh\n", 0755);
  auto missing = (dir.path() / "missing").string();
  auto env = env::Environment::from({{"CODEX_EXECUTABLE", missing}, {"PATH", program.parent_path().string()}});
  executable::ExecutableCache versions(rt::system_clock(), env);
  auto r = resolve_executable(std::nullopt, env, versions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "harness binary not found: " + missing + " does not exist");
  EXPECT_EQ(resolve_executable(other, env, versions).value(), other);  // a configured path wins
  auto empty = env::Environment::from({{"CODEX_EXECUTABLE", ""}, {"HOME", dir.path().string()}});
  EXPECT_THAT(codex_candidates(empty),
              ElementsAre(dir.path() / ".local/bin/codex", dir.path() / ".codex/bin/codex",
                          dir.path() / ".npm-global/bin/codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex"));
  EXPECT_THAT(codex_candidates(env::Environment::from({})), ElementsAre("/opt/homebrew/bin/codex", "/usr/local/bin/codex"));
}

TEST(CodexNpmRepair, Probes) {
  testing::TempDir dir;
  auto global = dir.write("p/lib/node_modules/@openai/codex/bin/codex.js", "", 0755);
  dir.write("p/lib/node_modules/@openai/codex/package.json", R"({"name":"@openai/codex","version":"0.169.1"})");
  EXPECT_EQ(npm_repair::install_prefix(global), std::filesystem::canonical(dir.path() / "p"));
  EXPECT_EQ(npm_repair::installed_version(global), "0.169.1");
  auto local = dir.write("q/node_modules/@openai/codex/bin/codex.js", "", 0755);
  EXPECT_EQ(npm_repair::install_prefix(local), std::filesystem::canonical(dir.path() / "q"));
  EXPECT_TRUE(npm_repair::is_permission_error("npm ERR! code EACCES"));
  EXPECT_FALSE(npm_repair::is_permission_error("eacces"));
  EXPECT_EQ(npm_repair::tail_chars(std::string(401, 'a')).size(), 400u);
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(npm_repair::tail_chars(wide), wide);
}

}  // namespace
}  // namespace tessarin::harness::codex
