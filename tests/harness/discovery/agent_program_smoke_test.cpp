// Smoke test against the real thing: whichever agent programs are installed
// on this machine's PATH are found and asked for their version. Nothing is
// installed here; a machine without any of them skips the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness {
namespace {

TEST(AgentProgramSmoke, InstalledAgentsReportTheirVersion) {
  testing::ScopedEnv no_shell("TESSARIN_NO_LOGIN_SHELL", "1");
  const std::vector<std::string> agents = {"claude", "codex", "opencode", "pi",
                                           "cursor-agent", "devin", "grok", "hermes"};
  executable::ExecutableCache versions(rt::system_clock(), testing::process_env());
  int probed = 0;
  for (const auto& name : agents) {
    auto program = npm_tools::find_executable(name, {}, testing::process_env(), versions);
    if (!program) continue;
    ++probed;
    auto version = versions.probe_version(*program);
    EXPECT_TRUE(version.has_value()) << executable::version_label(*program, versions);
    RecordProperty(name, executable::version_label(*program, versions));
  }
  if (probed == 0) GTEST_SKIP() << "no agent program on PATH";
}

TEST(AgentProgramSmoke, NpmReportsItsVersion) {
  testing::ScopedEnv no_shell("TESSARIN_NO_LOGIN_SHELL", "1");
  executable::ExecutableCache versions(rt::system_clock(), testing::process_env());
  auto npm = npm_tools::find_program("npm", testing::process_env(), versions);
  NEED_INSTALLED(test::missing_if(!npm, "npm is not installed (scripts/setup installs it)"));
  auto version = versions.probe_version(*npm);
  ASSERT_TRUE(version.has_value()) << executable::version_label(*npm, versions);
  EXPECT_GE(version->major, 1u);
  EXPECT_EQ(executable::version_label(*npm, versions), npm->string() + " (version " + version->to_string() + ")");
}

}  // namespace
}  // namespace tessarin::harness
