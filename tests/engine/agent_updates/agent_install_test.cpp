// Installing agent programs with the real `curl` and `bash` running a script
// from a loopback fake of the vendor's host: success with the refreshed
// list, a failure with its masked output tail, the time limit on the
// simulated clock, a cancel, one install per kind while another kind runs,
// a program the installer did not leave findable, the refusals, and the
// forget that makes the adapters' search see the installed version.
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engine/agent_updates/agent_install.hpp"
#include "harness/acp/agents.hpp"
#include "harness/codex/codex_harness.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using namespace std::chrono_literals;
using Reply = test::FakeHttpServer::Reply;
using Outcome = std::expected<std::vector<harness::HarnessInfo>, std::string>;

struct AgentInstall : test_support::UpdatesFixture {
  AgentInstalls installs;
  std::filesystem::path installed = dir.path() / "installed";

  AgentInstall() {
    // Claude Code and Cursor count as installed once their marker exists.
    for (auto kind : {HarnessKind::ClaudeCode, HarnessKind::Cursor}) {
      harness::HarnessFactory factory;
      factory.info.id = kind;
      factory.info.name = std::string(proto::harness_display_name(kind));
      factory.available = [marker = installed, kind] {
        return std::filesystem::exists(marker.string() + std::string(proto::harness_id(kind)));
      };
      factory.make = [kind] {
        return harness::HarnessResult<harness::HarnessPtr>(std::make_shared<test_support::ScriptAgent>(kind, std::nullopt));
      };
      registry->register_factory(kind, std::move(factory));
    }
  }
  env::Environment install_env() const {
    return env::Environment::from({{"PATH", "/usr/bin:/bin"},
                                   {"HOME", dir.path().string()},
                                   {"TESSARIN_NO_LOGIN_SHELL", "1"},
                                   {"TESSARIN_AGENT_SCRIPT_URL_CLAUDE_CODE", feeds.base() + "/claude/install.sh"},
                                   {"TESSARIN_AGENT_SCRIPT_URL_CURSOR", feeds.base() + "/cursor/install"}});
  }
  void serve(std::string_view path, std::string script) { feeds.set(std::string(path), Reply(200, {}, std::move(script))); }
  rt::JoinHandle<Outcome> start(HarnessKind kind, const rt::Clock& on = rt::system_clock()) {
    return rt::spawn(runtime.executor(),
                     install_harness(
                         {.registry = registry,
                          .installs = &installs,
                          .env = install_env(),
                          .clock = on,
                          .process_clock = rt::system_clock(),
                          .http = client},
                         kind));
  }
  Outcome install(HarnessKind kind) {
    auto task = start(kind);
    return run(task.join());
  }
  std::string marker(HarnessKind kind) const { return installed.string() + std::string(proto::harness_id(kind)); }
};

TEST_F(AgentInstall, SuccessAnswersTheRefreshedList) {
  serve("/claude/install.sh", "echo installing; touch '" + marker(HarnessKind::ClaudeCode) + "'\n");
  auto got = install(HarnessKind::ClaudeCode);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, HarnessKind::ClaudeCode);
  EXPECT_TRUE((*got)[0].installed);
  EXPECT_FALSE((*got)[1].installed);
  EXPECT_FALSE(installs.is_installing(HarnessKind::ClaudeCode));
}

TEST_F(AgentInstall, TheInstallsForgetReachesTheAdaptersSearch) {
  // Two copies of Codex; the first reads its version from a file the
  // installer rewrites, so that its program file stays as it was and only
  // the install's forget, in the cache the adapter searches through, makes
  // the search ask it again.
  const auto version_file = dir.path() / "first-version";
  std::ofstream(version_file) << "codex-cli 1.0.0\n";
  const auto first = script("first/codex", "cat '" + version_file.string() + "'");
  const auto second = script("second/codex", "echo 'codex-cli 1.5.0'");
  const auto env = env::Environment::from(
      {{"PATH", first.parent_path().string() + ":" + second.parent_path().string() + ":/usr/bin:/bin"},
       {"HOME", (dir.path() / "home").string()},
       {"TESSARIN_NO_LOGIN_SHELL", "1"},
       {"TESSARIN_AGENT_SCRIPT_URL_CODEX", feeds.base() + "/codex/install.sh"}});
  auto versions = std::make_shared<harness::executable::ExecutableCache>(rt::system_clock(), env);
  registry->register_factory(HarnessKind::Codex, harness::codex_factory(env, rt::system_clock(), versions));
  auto adapter = run(registry->get(HarnessKind::Codex));
  ASSERT_TRUE(adapter);
  EXPECT_EQ((*adapter)->resolve_executable(), second) << "the newer copy";

  serve("/codex/install.sh", "echo 'codex-cli 2.0.0' > '" + version_file.string() + "'\n");
  auto got = run(install_harness({.registry = registry,
                                  .installs = &installs,
                                  .env = env,
                                  .clock = rt::system_clock(),
                                  .process_clock = rt::system_clock(),
                                  .http = client,
                                  .executables = versions},
                                 HarnessKind::Codex));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*adapter)->resolve_executable(), first) << "the version the install left";
}

TEST_F(AgentInstall, FailuresCarryTheMaskedTail) {
  serve("/claude/install.sh",
        "exec 2>&1\nfor i in 1 2 3 4 5 6 7; do echo \"step $i\"; done\n"
        "printf 'downloading 10%%\\rdownloading 90%%\\r'\n"
        "echo 'Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz' >&2\nexit 3\n");
  auto failed = install(HarnessKind::ClaudeCode);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (std::string("adapter install failed: installer exited with exit status: 3\n"
                                                "step 5\nstep 6\nstep 7\ndownloading 10%\ndownloading 90%\n"
                                                "Authorization: Bearer [REDACTED]")));
  // Exit 0 but nothing findable: where to look.
  serve("/claude/install.sh", "echo done\n");
  EXPECT_EQ(install(HarnessKind::ClaudeCode),
            Outcome(std::unexpected(std::string(
                "adapter install failed: installer finished but `claude` was not found on PATH; open a new terminal "
                "or add ~/.local/bin to PATH"))));
  // A killed installer.
  serve("/claude/install.sh", "kill -9 $$\n");
  auto killed = install(HarnessKind::ClaudeCode);
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().starts_with("adapter install failed: installer exited with ")) << killed.error();
}

TEST_F(AgentInstall, TimeLimitOnTheClock) {
  serve("/claude/install.sh", "echo waiting for a mirror; sleep 60\n");
  auto task = start(HarnessKind::ClaudeCode, clock);
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1 && feeds.count("/claude") == 1; }));
  std::this_thread::sleep_for(50ms);  // the line reaches the tail
  clock.advance(agent_install_limit);
  EXPECT_EQ(run(task.join()), Outcome(std::unexpected(std::string(
                                  "adapter install failed: installation timed out after 15 minutes\nwaiting for a mirror"))));
}

TEST_F(AgentInstall, OneInstallPerKindAndCancel) {
  serve("/claude/install.sh", "sleep 60\n");
  serve("/cursor/install", "touch '" + marker(HarnessKind::Cursor) + "'\n");
  auto first = start(HarnessKind::ClaudeCode);
  ASSERT_TRUE(eventually([&] { return installs.is_installing(HarnessKind::ClaudeCode) && feeds.count("/claude") == 1; }));
  EXPECT_EQ(install(HarnessKind::ClaudeCode), Outcome(std::unexpected(std::string("already installing"))));
  auto other = install(HarnessKind::Cursor);
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE((*other)[1].installed) << "another kind installs meanwhile";
  installs.cancel(HarnessKind::Cursor);  // nothing running: no effect
  installs.cancel(HarnessKind::ClaudeCode);
  EXPECT_EQ(run(first.join()), Outcome(std::unexpected(std::string("adapter install failed: installation cancelled"))));
  EXPECT_FALSE(installs.is_installing(HarnessKind::ClaudeCode));
}

TEST_F(AgentInstall, Refusals) {
  EXPECT_EQ(install(HarnessKind::Grok), Outcome(std::unexpected(std::string("Grok is not available on this device"))));
  agent(HarnessKind::Mock, std::nullopt);
  EXPECT_EQ(install(HarnessKind::Mock),
            Outcome(std::unexpected(std::string("No supported installer or required tools available on this device"))));
}

// Antigravity's plan is the pinned server archive, installed by the ACP
// adapter's installer: in a build that pins no digest it refuses before any
// download, and the refusal is the install's answer.
TEST_F(AgentInstall, AntigravityIsThePinnedArchive) {
  const auto pinned = harness::acp::antigravity_pinned_archive();
  if (!pinned.sha512.empty()) GTEST_SKIP() << "this build pins the server's digest: the install would download it";
  agent(HarnessKind::Antigravity, std::nullopt);
  EXPECT_EQ(install(HarnessKind::Antigravity),
            Outcome(std::unexpected("adapter install failed: the Antigravity ACP server archive (" + pinned.url +
                                    ") has no pinned SHA-512 digest; refusing to install it")));
  EXPECT_FALSE(installs.is_installing(HarnessKind::Antigravity));
}

TEST(AgentInstallSettings, ScriptAddressesMustBeHttpsOrLoopbackAndPlain) {
  const auto addresses = script_addresses(env::Environment::from({
      {"TESSARIN_AGENT_SCRIPT_URL_CLAUDE_CODE", "https://vendor.example/install.sh"},
      {"TESSARIN_AGENT_SCRIPT_URL_CODEX", "http://vendor.example/codex/install.sh"},
      {"TESSARIN_AGENT_SCRIPT_URL_CURSOR", "https://vendor.example/install; rm -rf ~"},
      {"TESSARIN_AGENT_SCRIPT_URL_PI", "http://127.0.0.1:8080/install.sh"},
  }));
  EXPECT_EQ(addresses, (harness::install::ScriptAddresses{{HarnessKind::ClaudeCode, "https://vendor.example/install.sh"},
                                                          {HarnessKind::Pi, "http://127.0.0.1:8080/install.sh"}}));
}

// What the agent list says about installing: only a plan the installer runs.
TEST(AgentInstallSettings, CanInstallOnlyWithAPlanItRuns) {
  struct Case {
    std::vector<const char*> programs;
    bool addresses;
    std::map<HarnessKind, bool> expected;
  };
  const std::vector<Case> cases{
      // A script with no address to fetch it from is no plan.
      {{"sh", "curl", "bash"},
       false,
       {{HarnessKind::ClaudeCode, false}, {HarnessKind::Cursor, false}, {HarnessKind::Codex, false}}},
      {{"sh", "curl", "bash"}, true, {{HarnessKind::ClaudeCode, true}, {HarnessKind::Codex, true}}},
      {{"sh", "curl", "npm"}, false, {{HarnessKind::Codex, true}, {HarnessKind::Pi, true}, {HarnessKind::Hermes, false}}},
      {{"sh", "bash"}, true, {{HarnessKind::ClaudeCode, false}}},
      // The managed archive counts only where this build pins its digest (none
      // here); the mock has nothing.
      {{"sh", "curl", "bash", "npm"}, true, {{HarnessKind::Antigravity, false}, {HarnessKind::Mock, false}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    for (const char* p : c.programs) {
      std::ofstream(dir / "bin" / p) << "#!/bin/sh\nexit 0\n";
      std::filesystem::permissions(dir / "bin" / p, std::filesystem::perms::owner_all);
    }
    std::map<std::string, std::string> vars{{"PATH", (dir / "bin").string()},
                                            {"HOME", (dir / "home").string()},
                                            {"TESSARIN_NO_LOGIN_SHELL", "1"}};
    if (c.addresses)
      for (const char* kind : {"CLAUDE_CODE", "CODEX", "ANTIGRAVITY"})
        vars[std::string("TESSARIN_AGENT_SCRIPT_URL_") + kind] = "https://vendor.example/install.sh";
    const auto env = env::Environment::from(vars);
    harness::executable::ExecutableCache versions(rt::system_clock(), env);
    for (const auto& [kind, want] : c.expected)
      EXPECT_EQ(can_install(kind, env, versions), want) << proto::harness_id(kind) << " with " << c.programs.size() << " programs";
  }
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
