// What a command-line sign-in reads from its program's output: the URL on
// an allowed host without the terminal's codes or trailing punctuation,
// and the failure line; and the private home and browser script it runs
// with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/fs/read_file.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

constexpr std::string_view hosts[] = {"auth.openai.com"};

TEST(CliSignIn, UrlsFromTheOutput) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"open \x1b[1mhttps://auth.openai.com/a?b=c\x1b[0m.\n", "https://auth.openai.com/a?b=c"},
      {"see (https://auth.openai.com/x).", "https://auth.openai.com/x"},
      {"https://auth.openai.com/p(1)/q then", "https://auth.openai.com/p(1)/q"},
      {"https://evil.example/ then https://auth.openai.com/ok", "https://auth.openai.com/ok"},
      {"https://auth.openai.com:8443/x", std::nullopt},
      {"https://user@auth.openai.com/x", std::nullopt},
      {"http://auth.openai.com/x", std::nullopt},
      {"https://auth.openai.com.evil.example/x", std::nullopt},
      {"\"https://AUTH.openai.com/q\"", "https://AUTH.openai.com/q"},
      {"nothing here", std::nullopt},
  };
  for (const auto& [text, url] : cases) EXPECT_EQ(find_sign_in_url(text, hosts), url) << text;
  EXPECT_EQ(strip_terminal_escapes("a\x1b]0;title\x07" "b\x1b]x\x1b\\c\x1b" "Zd\x1b"), "abcd");
}

TEST(CliSignIn, FailureLines) {
  EXPECT_EQ(cli_failure_text(""), "sign-in failed");
  EXPECT_EQ(cli_failure_text("  \n\t"), "sign-in failed");
  EXPECT_EQ(cli_failure_text("starting\n\x1b[31mError: port busy\x1b[0m\r\n"), "Error: port busy");
}

TEST(CliSignIn, PrivateHomeAndNoopBrowser) {
  test::TempDir data;
  auto home = login_home(data.path(), "L1");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->filename(), ".login-L1");
  struct stat st {};
  ASSERT_EQ(::stat(home->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  const auto accounts = data.path() / "agent-accounts";
  auto script = noop_browser(accounts);
  ASSERT_TRUE(script);
  EXPECT_EQ(fs::read_file(*script).value_or(""), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  // The exact bytes are left alone, mode and all; other bytes are rewritten.
  std::filesystem::permissions(*script, std::filesystem::perms(0644));
  ASSERT_TRUE(noop_browser(accounts));
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  std::ofstream(*script) << "#!/bin/sh\nexit 0\n ";
  ASSERT_TRUE(noop_browser(accounts));
  EXPECT_EQ(fs::read_file(*script).value_or(""), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
