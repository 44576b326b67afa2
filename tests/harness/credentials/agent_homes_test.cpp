// Agent home folders: the Claude Code credentials folder, the Gemini home of
// the Antigravity agent, and the Codex sign-in command.
#include "harness/credentials/agent_homes.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

using testing::ScopedEnv;

// Asks the user database for the account of the real user id and leaves HOME out of it, so it
// gives the expected value for cases where HOME is unset.
std::string account_home() { return ::getpwuid(::getuid())->pw_dir; }

// The two variables are tried one after the other, and for each one the overrides come before the
// process environment. That is why "/secure" from the environment beats "/child" from the
// overrides: the secure storage variable is settled in both places before the config variable is
// looked at.
TEST(ClaudeCredentialsDir, TheFirstVariableFoundDecidesOverridesFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    std::optional<std::string> secure_env;
    std::optional<std::string> config_env;
    std::string expected;
  };
  // Fixed for the whole table, because the unset and the empty cases both fall back to
  // /home/tess/.claude.
  ScopedEnv home("HOME", "/home/tess");
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt, std::nullopt, "/home/tess/.claude"},
      {"config dir from the engine", {}, std::nullopt, "/cfg", "/cfg"},
      {"override beats the engine", {{"CLAUDE_CONFIG_DIR", "/child"}}, std::nullopt, "/cfg", "/child"},
      {"secure storage beats config dir", {{"CLAUDE_CONFIG_DIR", "/child"}}, "/secure", std::nullopt, "/secure"},
      {"empty secure storage override wins and means home",
       {{"CLAUDE_SECURESTORAGE_CONFIG_DIR", ""}}, std::nullopt, "/cfg", "/home/tess/.claude"},
      {"empty config dir means home", {}, std::nullopt, "", "/home/tess/.claude"},
  };
  for (const auto& c : cases) {
    // Both variables are given a state in each pass, even when the case leaves them unset, so a
    // value from the developer's own shell cannot decide the result. An empty string is a found
    // value: it ends the search and selects the home folder.
    ScopedEnv secure("CLAUDE_SECURESTORAGE_CONFIG_DIR", c.secure_env);
    ScopedEnv config("CLAUDE_CONFIG_DIR", c.config_env);
    EXPECT_EQ(claude::credentials_dir(c.overrides, testing::process_env()), std::filesystem::path(c.expected)) << c.name;
  }
}

// HOME is passed in as an argument here, so the cases need no changes to the process environment.
// A tilde later in the path, as in "/abs/~", is left alone, and a path without a leading tilde
// succeeds even with no home.
TEST(GeminiHome, ExpandHomeReplacesOnlyALeadingTilde) {
  struct Case {
    const char* path;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // absent: fails with `error`
    const char* error;
  };
  // Looked up and not written as "/root", since the folder differs between platforms. The
  // "~root/g" case has no HOME, which shows that a named account is resolved through the user
  // database.
  const std::string root_home = ::getpwnam("root")->pw_dir;
  const std::vector<Case> cases = {
      {"~/.gemini", "/h", "/h/.gemini", ""},
      {"~", "/h", "/h", ""},
      {"/abs/~", std::nullopt, "/abs/~", ""},
      {"rel/x", std::nullopt, "rel/x", ""},
      {"", std::nullopt, "", ""},
      {"~root/g", std::nullopt, root_home + "/g", ""},
      {"~/x", std::nullopt, std::nullopt, "cannot resolve ~ in GEMINI_HOME; set an absolute path"},
      {"~/x", "", std::nullopt, "cannot resolve ~ in GEMINI_HOME; set an absolute path"},
      {"~no-such-account-tessarin/x", "/h", std::nullopt,
       "cannot resolve GEMINI_HOME through the user database; set an absolute path"},
      {"~\xff/x", "/h", std::nullopt, "cannot resolve a non-Unicode home name in GEMINI_HOME"},
  };
  for (const auto& c : cases) {
    auto out = antigravity_paths::expand_home(c.path, c.home);
    // A row with an expected path must succeed and one without must fail. The ASSERT in each
    // branch stops the test before the value or the error is read from a result in the other
    // state.
    if (c.expected) {
      ASSERT_TRUE(out) << c.path << ": " << out.error().text();
      EXPECT_EQ(*out, std::filesystem::path(*c.expected)) << c.path;
    } else {
      ASSERT_FALSE(out) << c.path;
      EXPECT_EQ(out.error().text(), std::string("harness protocol error: ") + c.error) << c.path;
    }
  }
}

// Without a name the lookup is for the current account.
TEST(GeminiHome, UserDatabaseLookups) {
  auto mine = antigravity_paths::user_home(std::nullopt);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, std::filesystem::path(account_home()));
  // The explicit length of 5 keeps the zero byte inside the name. Built from the literal alone,
  // the view would end at "ro" and the test would look up another name.
  auto nul = antigravity_paths::user_home(std::string_view("ro\0ot", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "harness protocol error: invalid home name in GEMINI_HOME");
}

// Unlike an empty CLAUDE_CONFIG_DIR, which means the home folder, an empty GEMINI_HOME is an
// error. A relative value is placed below HOME, or below the current folder when HOME is unset.
TEST(GeminiHome, ResolvedAgainstHomeAndTheCurrentFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> gemini;
    std::optional<std::string> expected;
    const char* error;
  };
  const auto cwd = std::filesystem::current_path();
  const std::vector<Case> cases = {
      {"defaults", "/home/tess", std::nullopt, "/home/tess/.gemini", ""},
      {"tilde slash folder", "/home/tess", "~/gem", "/home/tess/gem", ""},
      {"absolute", "/home/tess", "/opt/gem", "/opt/gem", ""},
      {"relative lies below HOME", "/home/tess", "rel/gem", "/home/tess/rel/gem", ""},
      {"relative without HOME lies below the current folder", std::nullopt, "rel", (cwd / "rel").string(), ""},
      {"neither set: the account's home", std::nullopt, std::nullopt, account_home() + "/.gemini", ""},
      {"empty", "/home/tess", "", std::nullopt,
       "GEMINI_HOME is empty; unset it or set an absolute path before signing in"},
      {"tilde with empty HOME", "", "~/g", std::nullopt, "cannot resolve ~ in GEMINI_HOME; set an absolute path"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv gemini("GEMINI_HOME", c.gemini);
    auto out = antigravity_paths::gemini_home(testing::process_env());
    if (c.expected) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().text();
      // Both sides are normalized as text only, so folders such as /home/tess need not exist on
      // the machine.
      EXPECT_EQ(out->lexically_normal(), std::filesystem::path(*c.expected).lexically_normal()) << c.name;
      // Matters most for the relative cases: "rel" must come back joined to a base folder.
      EXPECT_TRUE(out->is_absolute()) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().text(), std::string("harness protocol error: ") + c.error) << c.name;
    }
  }
}

TEST(CodexLoginCommand, RunsLoginWithTheHomeAndTheProgramFolderFirst) {
  ScopedEnv no_shell("TESSARIN_NO_LOGIN_SHELL", "1");
  // The program is found through the callable passed in, so no installed codex is needed and the
  // test picks the path or the failure.
  auto command = codex::login_command("/data/codex-home", [] { return HarnessResult<std::filesystem::path>("/opt/codex/bin/codex"); }, testing::process_env());
  ASSERT_TRUE(command) << command.error().text();
  EXPECT_EQ(command->program, "/opt/codex/bin/codex");
  EXPECT_EQ(command->args, std::vector<std::string>{"login"});
  EXPECT_EQ(command->effective_env("CODEX_HOME"), std::optional<std::string>("/data/codex-home"));
  auto path = command->effective_env("PATH");
  ASSERT_TRUE(path);
  // rfind with position 0 can match only at the start, which makes this a prefix check. The colon
  // in the pattern proves that the folder is a complete entry with the rest of PATH behind it.
  EXPECT_EQ(path->rfind("/opt/codex/bin:", 0), 0u) << *path;

  // When the finder fails there is no command, and its error comes back with the text unchanged.
  auto missing = codex::login_command("/data/codex-home", [] {
    return HarnessResult<std::filesystem::path>(harness_fail(HarnessError::binary_not_found("codex (searched PATH)")));
  }, testing::process_env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "harness binary not found: codex (searched PATH)");
}

}  // namespace
}  // namespace tessarin::harness
