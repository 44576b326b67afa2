// Update checks of scripted agent programs against a loopback npm registry
// and GitHub API: the state each kind ends in, and the path rules of the
// install table.
#include <gtest/gtest.h>

#include "engine/agent_updates/install_table.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using api::HarnessUpdatePhase;
using Reply = test::FakeHttpServer::Reply;

Reply json_reply(std::string body) { return Reply(200, {{"Content-Type", "application/json"}}, std::move(body)); }

struct UpdateCheck : test_support::UpdatesFixture {};

TEST_F(UpdateCheck, OutcomeByAgentAndFeed) {
  feeds.set("/repos/openai/codex/releases/latest", json_reply(R"({"tag_name":"rust-v0.46.0"})"));
  feeds.set("/@anthropic-ai%2fclaude-code/latest", json_reply(R"({"version":"2.1.0"})"));
  feeds.set("/@earendil-works%2fpi-coding-agent/latest", json_reply(R"({"name":"x"})"));
  feeds.set("/opencode-ai/latest", Reply(503, {}, "down"));
  const struct {
    HarnessKind kind;
    std::string_view body;  // the agent program; empty: none found
    std::optional<std::string> dismissed;
    HarnessUpdatePhase phase;
    std::optional<std::string> installed, latest, manual, error;
  } cases[] = {
      {HarnessKind::Codex, R"(echo "codex-cli 0.40.0")", std::nullopt, HarnessUpdatePhase::Available, "0.40.0",
       "0.46.0", "Update Codex with its original installer or package manager", std::nullopt},
      {HarnessKind::Codex, R"(echo "codex-cli 0.46.0")", std::nullopt, HarnessUpdatePhase::Current, "0.46.0", "0.46.0",
       "Update Codex with its original installer or package manager", std::nullopt},
      {HarnessKind::Codex, R"(echo "codex-cli 0.40.0")", "0.46.0", HarnessUpdatePhase::Current, "0.40.0", "0.46.0",
       "Update Codex with its original installer or package manager", std::nullopt},
      {HarnessKind::ClaudeCode,
       R"sh(case "$1" in doctor) echo " Auto-update channel: latest";; *) echo "2.0.14 (Claude Code)";; esac)sh",
       std::nullopt, HarnessUpdatePhase::Available, "2.0.14", "2.1.0", std::nullopt, std::nullopt},
      {HarnessKind::ClaudeCode, R"sh(case "$1" in doctor) exit 1;; *) echo "2.0.14 (Claude Code)";; esac)sh",
       std::nullopt, HarnessUpdatePhase::ManualActionRequired, "2.0.14", std::nullopt, "claude update", std::nullopt},
      {HarnessKind::Cursor, "echo 2025.09.18-abc", std::nullopt, HarnessUpdatePhase::ManualActionRequired,
       "2025.09.18-abc", std::nullopt, "cursor-agent update", std::nullopt},
      {HarnessKind::Hermes, R"sh(case "$1" in update) echo "✓ Already up to date.";; *) echo "hermes 0.3.1";; esac)sh",
       std::nullopt, HarnessUpdatePhase::Current, "0.3.1", std::nullopt, std::nullopt, std::nullopt},
      {HarnessKind::Hermes,
       R"sh(case "$1" in update) echo "-> Update available: 3 commits behind origin";; *) echo "hermes 0.3.1";; esac)sh",
       std::nullopt, HarnessUpdatePhase::Available, "0.3.1", std::nullopt, std::nullopt, std::nullopt},
      {HarnessKind::Hermes, R"sh(case "$1" in update) echo "huh";; *) echo "hermes 0.3.1";; esac)sh", std::nullopt,
       HarnessUpdatePhase::Failed, "0.3.1", std::nullopt, std::nullopt,
       "Hermes update check returned no recognizable verdict"},
      {HarnessKind::Grok, R"sh(case "$1" in update) echo "grok 1.0.0 installed, v1.1.0 out";; *) echo "grok 1.0.0";; esac)sh",
       std::nullopt, HarnessUpdatePhase::Available, "1.0.0", "1.1.0", std::nullopt, std::nullopt},
      {HarnessKind::Pi, "echo 0.5.0", std::nullopt, HarnessUpdatePhase::Failed, "0.5.0", std::nullopt, std::nullopt,
       "latest-version response contained no version"},
      {HarnessKind::Devin, "echo no version here; exit 0", std::nullopt, HarnessUpdatePhase::Failed, std::nullopt,
       std::nullopt, "devin --version", "command returned no recognizable version"},
      {HarnessKind::Devin, "", std::nullopt, HarnessUpdatePhase::Failed, std::nullopt, std::nullopt,
       "devin --version", "agent CLI executable is unavailable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(proto::harness_id(c.kind)) + " " + std::string(c.body));
    registry = std::make_shared<harness::HarnessRegistry>();
    const auto name = "agent" + std::to_string(n++);
    agent(c.kind, c.body.empty() ? std::optional<std::filesystem::path>{} : script(name, c.body));
    if (updates) (void)rt::block_on(runtime, updates->shutdown());
    open();
    if (c.dismissed) updates->dismiss_update(c.kind, *c.dismissed);
    auto failed = run(check_harness_updates(updates, c.kind));
    const auto s = state(c.kind);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.installed_version, c.installed);
    EXPECT_EQ(s.latest_version, c.latest);
    if (c.phase != HarnessUpdatePhase::Failed) EXPECT_EQ(s.manual_command, c.manual);
    EXPECT_EQ(failed, c.error);
    EXPECT_EQ(s.error ? std::optional(s.error->message) : std::nullopt, c.error);
    if (c.phase != HarnessUpdatePhase::Failed) EXPECT_EQ(s.checked_at, clock.wall_ms());
    if (c.installed && c.phase != HarnessUpdatePhase::Failed) EXPECT_EQ(s.source, api::HarnessUpdateSource::Vendor);
  }
  const auto seen = feeds.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().header("User-Agent"), "tessarin/0.4.0");
}

TEST_F(UpdateCheck, PolicyOffOrDisabledGoesDormantWithoutRunningAnything) {
  const auto marker = dir.path() / "ran";
  agent(HarnessKind::Codex, script("codex", "touch " + marker.string() + "; echo 0.1.0"));
  agent(HarnessKind::Cursor, script("cursor", "touch " + marker.string() + "; echo 0.1.0"));
  open();
  updates->set_update_policy(HarnessKind::Codex, api::HarnessUpdatePolicy::Off);
  registry->set_disabled({HarnessKind::Cursor});
  EXPECT_EQ(run(check_harness_updates(updates, HarnessKind::Codex)), std::nullopt);
  EXPECT_EQ(run(check_harness_updates(updates, HarnessKind::Cursor)), std::nullopt);
  EXPECT_EQ(state(HarnessKind::Codex).phase, HarnessUpdatePhase::Dormant);
  EXPECT_EQ(state(HarnessKind::Cursor).phase, HarnessUpdatePhase::Dormant);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A kind being updated is not touched by a check.
  registry->set_disabled({});
  updates->set_update_policy(HarnessKind::Codex, api::HarnessUpdatePolicy::Notify);
  ASSERT_TRUE(updates->register_running(HarnessKind::Cursor, {.cancel = updates->token().child()}));
  updates->write_state(HarnessKind::Cursor, [](api::HarnessUpdate& s) { s.phase = HarnessUpdatePhase::Installing; });
  auto all = run(check_all_harnesses(updates));
  EXPECT_EQ(all[1].phase, HarnessUpdatePhase::Installing);
  EXPECT_EQ(all[0].phase, HarnessUpdatePhase::Failed) << "codex asks the GitHub fake, which has no release";
  EXPECT_EQ(all[0].installed_version, "0.1.0");
  updates->unregister_running(HarnessKind::Cursor);
}

TEST(InstallTable, SourcesAndHomebrewFromThePath) {
  const struct {
    std::string_view path;
    api::HarnessUpdateSource source;
    std::optional<HomebrewInstall> brew;
    std::optional<std::string> claude_channel;
  } cases[] = {
      {"/opt/homebrew/Cellar/node/22.1.0/bin/codex", api::HarnessUpdateSource::Homebrew,
       HomebrewInstall{"/opt/homebrew/bin/brew", "node", false}, std::nullopt},
      {"/home/linuxbrew/.linuxbrew/Caskroom/foo/1.0/foo", api::HarnessUpdateSource::Homebrew,
       HomebrewInstall{"/home/linuxbrew/.linuxbrew/bin/brew", "foo", true}, std::nullopt},
      {"/opt/homebrew/Cellar/node/22.1.0", api::HarnessUpdateSource::Homebrew, std::nullopt, std::nullopt},
      {"/opt/homebrew/Cellar/node/22.1.0/share/x", api::HarnessUpdateSource::Homebrew, std::nullopt, std::nullopt},
      {"/opt/homebrew/Caskroom/claude-code@latest/2.0/claude", api::HarnessUpdateSource::Homebrew, std::nullopt, "latest"},
      {"/opt/homebrew/Caskroom/claude-code/2.0/claude", api::HarnessUpdateSource::Homebrew,
       HomebrewInstall{"/opt/homebrew/bin/brew", "claude-code", true}, "stable"},
      {"/home/u/.local/share/pnpm/claude", api::HarnessUpdateSource::Npm, std::nullopt, std::nullopt},
      {"/usr/lib/node_modules/@openai/codex/bin/codex", api::HarnessUpdateSource::Npm, std::nullopt, std::nullopt},
      {"/home/u/.cargo/bin/grok", api::HarnessUpdateSource::Cargo, std::nullopt, std::nullopt},
      {"/usr/local/bin/devin", api::HarnessUpdateSource::Vendor, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_install_source(c.path), c.source) << c.path;
    EXPECT_EQ(detect_homebrew_install(c.path), c.brew) << c.path;
    EXPECT_EQ(claude_homebrew_channel(c.path), c.claude_channel) << c.path;
  }
  EXPECT_EQ(manual_update_command(HarnessKind::Codex, "/usr/local/bin/codex", true), std::nullopt);
  EXPECT_EQ(manual_update_command(HarnessKind::ClaudeCode, "/opt/homebrew/Caskroom/claude-code/2.0/claude", false),
            "brew upgrade --cask claude-code");
  EXPECT_EQ(manual_update_command(HarnessKind::ClaudeCode, "/home/u/.local/bin/claude", false), "claude update");
  EXPECT_EQ(opencode_npm_package("2.0.1"), "@opencode/cli");
  EXPECT_EQ(opencode_npm_package("1.9.0"), "opencode-ai");
  EXPECT_EQ(opencode_npm_package("weird"), "opencode-ai");
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
