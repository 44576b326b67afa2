// Installing Codex through the real `npm install -g` into a temporary
// prefix, from a loopback registry serving the pinned packages, with `curl`
// off the PATH so the plan falls to npm: the installed program then runs and
// reports the pinned version. A registry without the package gives the
// installer's failure with its output tail. Skips when scripts/setup did not
// pack the tarballs or the disk has too little room for them.
#include <gtest/gtest.h>

#include "engine/agent_updates/agent_install.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/discovery/find_executable.hpp"
#include "support.hpp"
#include "support/captured_run.hpp"
#include "support/fake_npm_registry.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using Outcome = std::expected<std::vector<harness::HarnessInfo>, std::string>;

std::string pinned_codex_version() {
  std::error_code ec;  // no folder at all: nothing was packed
  for (const auto& entry : std::filesystem::directory_iterator(NPM_PACKS_DIR, ec)) {
    const auto name = entry.path().filename().string();
    // openai-codex-<version>.tgz, the platform packages carry a "-<os>-<cpu>" tail
    if (name.starts_with("openai-codex-") && name.ends_with(".tgz") && name.find("-linux-") == std::string::npos)
      return name.substr(13, name.size() - 13 - 4);
  }
  return {};
}

struct AgentNpmInstall : test_support::UpdatesFixture {
  AgentInstalls installs;
  std::filesystem::path bin = dir.path() / "tools";
  std::filesystem::path prefix = dir.path() / "prefix";
  // One cache for the adapter and the install, as the engine's services share it.
  std::shared_ptr<harness::executable::ExecutableCache> versions =
      std::make_shared<harness::executable::ExecutableCache>(rt::system_clock(), env::Environment::from_process());

  AgentNpmInstall() {
    std::filesystem::create_directories(bin);
    for (const char* tool : {"sh", "node", "npm"}) {
      auto found = test::find_program(tool);
      if (found) std::filesystem::create_symlink(*found, bin / tool);
    }
  }
  env::Environment install_env(const std::string& registry_url) const {
    return env::Environment::from({{"PATH", bin.string() + ":" + (prefix / "bin").string()},
                                   {"HOME", (dir.path() / "home").string()},
                                   {"TESSARIN_NO_LOGIN_SHELL", "1"},
                                   {"npm_config_prefix", prefix.string()},
                                   {"npm_config_cache", (dir.path() / "npm-cache").string()},
                                   {"npm_config_registry", registry_url},
                                   {"npm_config_audit", "false"},
                                   {"npm_config_fund", "false"},
                                   {"npm_config_update_notifier", "false"}});
  }
  Outcome install(const env::Environment& env) {
    registry->register_factory(HarnessKind::Codex, harness::codex_factory(env, rt::system_clock(), versions));
    versions->forget_cached({"codex"});
    return run(install_harness({.registry = registry,
                                 .installs = &installs,
                                 .env = env,
                                 .clock = rt::system_clock(),
                                 .process_clock = rt::system_clock(),
                                 .executables = versions},
                                HarnessKind::Codex));
  }
};

TEST_F(AgentNpmInstall, CodexFromTheRegistryRunsAtThePinnedVersion) {
  const auto version = pinned_codex_version();
  NEED_INSTALLED(test::missing_if(version.empty(), std::string("no packed Codex tarballs in ") + NPM_PACKS_DIR +
                                                       " (scripts/setup packs them)"));
  // npm's cache and the unpacked native program take about 600 MB.
  if (std::filesystem::space(dir.path()).available < (std::uintmax_t{1} << 30))
    GTEST_SKIP() << "less than 1 GiB free under " << dir.path() << " for the Codex install";
  ASSERT_FALSE(test::run_captured({"/bin/sh", "-c", "command -v curl"}, {{"PATH", bin.string()}}).exit_code == 0);
  test::FakeNpmRegistry npm(NPM_PACKS_DIR);
  const auto env = install_env(npm.url());
  ASSERT_EQ(install_plan(HarnessKind::Codex, env, *versions)->kind, harness::install::InstallMethodKind::Npm);

  auto got = install(env);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, HarnessKind::Codex);
  EXPECT_TRUE((*got)[0].installed);
  EXPECT_EQ(npm.tarball_requests(), 2u) << "the package and its platform package, nothing foreign";
  // npm drops an optional package it could not install without failing.
  const auto nested = prefix / "lib" / "node_modules" / "@openai" / "codex" / "node_modules" / "@openai";
  bool platform_package = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(nested, ec))
    platform_package |= entry.path().filename().string().starts_with("codex-linux-");
  ASSERT_TRUE(platform_package) << "npm left out the platform package (it unpacks about 420 MB: is the disk full?)";

  auto ran = test::run_captured({(prefix / "bin" / "codex").string(), "--version"},
                                {{"PATH", bin.string()}, {"HOME", (dir.path() / "home").string()}});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_NE(ran.out.find(version), std::string::npos) << ran.out;
}

TEST_F(AgentNpmInstall, RegistryWithoutThePackageFailsWithTheTail) {
  test::TempDir empty;
  test::FakeNpmRegistry npm(empty.path());
  auto got = install(install_env(npm.url()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("adapter install failed: installer exited with exit status: ")) << got.error();
  EXPECT_NE(got.error().find("404"), std::string::npos) << got.error();
  EXPECT_FALSE(std::filesystem::exists(prefix / "bin" / "codex"));
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
