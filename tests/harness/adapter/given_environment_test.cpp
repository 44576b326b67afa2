// The adapters read the environment they are given, not the process's: the
// program search, availability and the children's PATH all follow it.
#include <gtest/gtest.h>

#include "harness/claude/claude_harness.hpp"
#include "harness/claude/launch.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Agent programs in two folders: one named by the process's PATH, the other
// only by the environment handed to the adapter.
class GivenEnvironment : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"claude", "codex"}) {
      tmp.script(std::string("process/") + name, "echo 2.0.0");
      tmp.script(std::string("given/") + name, "echo 2.0.0");
    }
  }
  env::Environment with_path(const std::string& folder) const {
    return env::Environment::from({{"PATH", (tmp / folder).string()}, {"TESSARIN_NO_LOGIN_SHELL", "1"}});
  }

  TempDir tmp;
  ScopedEnv no_shell{"TESSARIN_NO_LOGIN_SHELL", "1"};
  ScopedEnv path{"PATH", (tmp / "process").string()};
  ScopedEnv home{"HOME", std::nullopt};
};

TEST_F(GivenEnvironment, AdaptersFindTheirProgramThroughTheGivenPath) {
  struct Case {
    const char* name;
    std::function<HarnessPtr(env::Environment)> make;
  };
  const std::vector<Case> cases = {
      {"claude",
       [](env::Environment env) {
         return std::make_shared<claude::ClaudeHarness>(std::move(env),
                                                        claude::ClaudeSettings{.clock = rt::system_clock()});
       }},
      {"codex",
       [](env::Environment env) {
         return std::make_shared<CodexHarness>(std::nullopt, std::move(env), rt::system_clock());
       }},
  };
  for (const auto& c : cases) {
    auto given = c.make(with_path("given"));
    EXPECT_TRUE(given->is_available()) << c.name;
    EXPECT_EQ(given->resolve_executable(), tmp / "given" / c.name) << c.name;
    // The process's PATH holds the program, the given one does not.
    auto bare = c.make(with_path("nowhere"));
    EXPECT_FALSE(bare->is_available()) << c.name;
    EXPECT_EQ(bare->resolve_executable(), std::nullopt) << c.name;
  }
}

TEST_F(GivenEnvironment, TheRegistryEntryChecksAndBuildsUnderTheGivenEnvironment) {
  auto versions = std::make_shared<executable::ExecutableCache>(rt::system_clock(), testing::process_env());
  auto given = codex_factory(with_path("given"), rt::system_clock(), versions);
  EXPECT_TRUE(given.available());
  auto made = given.make();
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->resolve_executable(), tmp / "given" / "codex");
  EXPECT_FALSE(codex_factory(with_path("nowhere"), rt::system_clock(), versions).available());
}

TEST_F(GivenEnvironment, AChildsPathIsItsProgramFolderThenTheGivenPath) {
  auto program = tmp / "given" / "claude";
  auto command = claude::launch_spec(program, SessionStart{}, false, with_path("elsewhere"));
  EXPECT_EQ(command.effective_env("PATH"), (tmp / "given").string() + ":" + (tmp / "elsewhere").string());
}

}  // namespace
}  // namespace tessarin::harness
