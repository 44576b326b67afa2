// What the Grok, Hermes, Cursor, Devin and Antigravity sign-ins read from
// their programs: device codes, the Cursor shim's events and failure line,
// the URLs each may show; the record-browser script run by the real shell;
// the zeroing removal of a sign-in home; Antigravity's saved-login check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/read_file.hpp"
#include "engine/agent_accounts/sign_in/acp_sign_in.hpp"
#include "engine/agent_accounts/sign_in/agent_cli_logins.hpp"
#include "engine/agent_accounts/sign_in/cli_output.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"
#include "engine/agent_accounts/sign_in/sign_in_home.hpp"
#include "support/captured_run.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

// Opened in binary mode so that the bytes on disk are exactly those given, which the checks on
// sizes and zeroed contents rely on.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AgentCliLogins, DeviceCodes) {
  // The codes accepted are upper-case letters and digits in two groups joined by a hyphen; lower
  // case, a missing hyphen or a leading one gives none. The code may stand on the line that
  // mentions it or further down, as WXYZ-9876 does after a blank line, and terminal colour
  // sequences around it are left out.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Your code: ABCD-1234\n", "ABCD-1234"},
      {"Your code: abcd-1234\n", std::nullopt},
      {"Please enter this code on the next screen\n\n  WXYZ-9876\n", "WXYZ-9876"},
      {"Device code:\n\x1b[1mQRST-5555\x1b[0m\n", "QRST-5555"},
      // A line without "code" is never looked past, even with "enter".
      {"Press enter to continue\nAAAA-1111\n", std::nullopt},
      {"code: -ABC1\n", std::nullopt},
      {"code: ABCDEFGH\n", std::nullopt},
      {"code: AB1\n", std::nullopt},
      {"code: ABCDEFGHIJKLMNOP1\n", std::nullopt},
      {"Visit https://accounts.x.ai/device and use code 7Q2K-M9PX there\n", "7Q2K-M9PX"},
      {"", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(find_device_code(text), code) << text;
  EXPECT_EQ(code_message("ABCD-1234"), "Enter the code ABCD-1234 when asked.");
}

TEST(AgentCliLogins, ShimEventsAndSignInUrls) {
  // Lines that are not JSON and events of another kind are passed over, and blanks around an event
  // do not matter.
  const std::string output =
      "not json\n{\"ev\":\"progress\"}\n  {\"ev\":\"auth-url\",\"url\":\"https://cursor.com/loginDeepControl?x=1\"}  \n";
  EXPECT_EQ(cursor_login_url(output), "https://cursor.com/loginDeepControl?x=1");
  EXPECT_EQ(cursor_login_url(R"({"ev":"auth-url","url":"http://cursor.com/login"})"), std::nullopt);
  // This host merely begins with cursor.com, so comparing prefixes would let it through; the host
  // has to match as a whole.
  EXPECT_EQ(cursor_login_url(R"({"ev":"auth-url","url":"https://cursor.com.evil.example/login"})"), std::nullopt);
  EXPECT_EQ(cursor_login_url(R"({"ev":"auth-url","url":7})"), std::nullopt);
  // An address printed outside an event is ignored, even on the right host.
  EXPECT_EQ(cursor_login_url("https://cursor.com/printed-not-an-event"), std::nullopt);
  // The shim's fatal message wins over the last line; other programs give
  // their last line.
  EXPECT_EQ(cli_failure_text("{\"ev\":\"fatal\",\"message\":\"cursor login failed: denied\"}\nbye\n"),
            "cursor login failed: denied");
  // A fatal event whose message is not a string does not count, so the text falls back to the last
  // line.
  EXPECT_EQ(cli_failure_text("{\"ev\":\"fatal\",\"message\":3}\nlast line\n"), "last line");

  EXPECT_EQ(grok_login_url("Open https://accounts.x.ai/device?code=1 now"), "https://accounts.x.ai/device?code=1");
  // The full stop that ends the sentence is not taken as part of the address.
  EXPECT_EQ(grok_login_url("https://grok.com/auth."), "https://grok.com/auth");
  EXPECT_EQ(grok_login_url("https://x.ai.example/device"), std::nullopt);
  EXPECT_EQ(hermes_login_url("go to https://portal.nousresearch.com/device"), "https://portal.nousresearch.com/device");
  EXPECT_EQ(hermes_login_url("https://auth.openai.com/codex/device"), "https://auth.openai.com/codex/device");
}

TEST(AgentCliLogins, DevinSignInUrls) {
  // An accepted address uses https on a known host with no other port, and its path must match up
  // to a segment boundary: signin/next passes, signinx does not. A redirect_uri may be absent, but
  // if given it must be http to the local machine with a port, so localhost:5123 passes and plain
  // localhost does not. In the last row a good first redirect_uri does not make up for the https
  // one after it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://app.devin.ai/auth/cli/start?redirect_uri=http%3A%2F%2Flocalhost%3A5123%2Fcb", true},
      {"  https://windsurf.com/editor/signin  ", true},
      {"https://windsurf.com/editor/signin/next?redirect_uri=http://127.0.0.1:9/x", true},
      {"https://windsurf.com/editor/signinx", false},
      {"https://windsurf.com/editor", false},
      {"https://evil.example/auth/cli/start", false},
      {"http://app.devin.ai/auth/cli/start", false},
      {"https://app.devin.ai:444/auth/cli/start", false},
      {"https://app.devin.ai/auth/cli/start?redirect_uri=http%3A%2F%2Fevil.example%3A5123%2F", false},
      {"https://app.devin.ai/auth/cli/start?redirect_uri=http%3A%2F%2Flocalhost%2Fcb", false},
      {"https://app.devin.ai/auth/cli/s?redirect_uri=http://localhost:1/&redirect_uri=https://localhost:2/", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_devin_sign_in_url(url), ok) << url;

  test::TempDir dir;
  const auto capture = dir.path() / "browser-url";
  const auto data = dir.path() / "devin";
  // An empty capture file does not end the search; it goes on to the logs.
  write(capture, "");
  write(data / "logs" / "devin.txt", "https://app.devin.ai/auth/cli/from-txt\n");
  EXPECT_EQ(find_devin_sign_in_url(capture, data), std::nullopt) << "only .log files are read";
  // The log lies a directory deeper, so the search has to descend, and the address has to be cut
  // out from between the quotes.
  write(data / "logs" / "deep" / "devin.log",
        "open \"https://app.devin.ai/auth/cli/from-log?redirect_uri=http://localhost:7000/cb\" now");
  EXPECT_EQ(find_devin_sign_in_url(capture, data), "https://app.devin.ai/auth/cli/from-log?redirect_uri=http://localhost:7000/cb");
  // The first line is refused for its host and the search moves on to the next line of the same
  // file. The log still holds a valid address, so the result shows which source comes first.
  write(capture, "https://evil.example/auth/cli/x\n  https://windsurf.com/editor/signin \n");
  EXPECT_EQ(find_devin_sign_in_url(capture, data), "https://windsurf.com/editor/signin") << "the capture file first";
}

TEST(AgentCliLogins, RecordBrowserAppendsEachUrlItIsGiven) {
  test::TempDir data;
  const auto accounts = data.path() / "agent-accounts";
  std::filesystem::create_directories(accounts);
  auto script = record_browser(accounts);
  ASSERT_TRUE(script);
  const auto bytes = fs::read_file(*script).value_or("");
  // Pins the script's length as a literal, so a change to the script's size has to be made here
  // too; the next check alone would follow the constant.
  EXPECT_EQ(bytes.size(), 113u);
  EXPECT_EQ(bytes, record_browser_script);
  struct stat st {};
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  // The mask drops the file type bits from the mode. The execute bits are needed because the
  // script is also started directly below, without naming a shell.
  EXPECT_EQ(st.st_mode & 0777, 0755);

  const auto capture = data.path() / "urls";
  const std::map<std::string, std::string> with_file{{"TESSARIN_LOGIN_URL_FILE", capture.string()}};
  // The blank in the address checks that the argument is kept whole: it must come out as one line,
  // not two words.
  EXPECT_EQ(test::run_captured({"/bin/sh", script->string(), "https://one.example/a b"}, with_file).exit_code, 0);
  EXPECT_EQ(test::run_captured({script->string(), "https://two.example/"}, with_file).exit_code, 0);
  EXPECT_EQ(fs::read_file(capture).value_or(""), "https://one.example/a b\nhttps://two.example/\n");
  ASSERT_EQ(::stat(capture.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600) << "the capture file is the user's only";
  // With no file named, the script still has to succeed, so that the program opening a browser
  // sees no failure, and the earlier capture must stay as it was.
  EXPECT_EQ(test::run_captured({script->string(), "https://three.example/"}, {{"TESSARIN_LOGIN_URL_FILE", ""}}).exit_code, 0);
  EXPECT_EQ(fs::read_file(capture).value_or(""), "https://one.example/a b\nhttps://two.example/\n");
}

TEST(AgentCliLogins, RemovingAHomeZeroesItsFilesButNotWhatItsLinksPointAt) {
  test::TempDir dir;
  const auto home = dir.path() / ".login-x";
  write(home / "auth.json", "{\"token\":\"secret-token\"}");
  // Zeroing only a first block of, say, 4096 bytes would leave 5904 bytes of this file readable,
  // so it checks that the work runs to the end. Its place two directories down checks that the
  // removal descends.
  write(home / "nested" / "deep" / "credentials.toml", std::string(10000, 'k'));
  write(dir.path() / "outside.txt", "keep me");
  // Opening this link for writing would reach the file outside the home, so the removal must
  // delete the link without zeroing through it.
  std::filesystem::create_symlink(dir.path() / "outside.txt", home / "link.txt");
  // Hard links outside the home still see the bytes after the removal.
  std::filesystem::create_hard_link(home / "auth.json", dir.path() / "auth-seen");
  std::filesystem::create_hard_link(home / "nested" / "deep" / "credentials.toml", dir.path() / "toml-seen");

  remove_sign_in_home(home);
  EXPECT_FALSE(std::filesystem::exists(home));
  // 24 is the length of the JSON written above. Finding as many zero bytes shows that the file was
  // overwritten in place; cutting it to nothing would leave the second link empty.
  EXPECT_EQ(fs::read_file(dir.path() / "auth-seen").value_or("?"), std::string(24, '\0'));
  EXPECT_EQ(fs::read_file(dir.path() / "toml-seen").value_or("?"), std::string(10000, '\0'));
  EXPECT_EQ(fs::read_file(dir.path() / "outside.txt").value_or(""), "keep me");
  remove_sign_in_home(home);  // gone already: nothing happens
}

TEST(AgentCliLogins, AntigravitySavedMethod) {
  // No settings means that settings.json is not written at all, which differs from one that does
  // not parse. The token files are created with an empty object, so only their presence can count.
  struct Case {
    std::optional<std::string> settings;
    std::vector<std::string> files;
    std::optional<std::string> method;
  };
  // A business login needs both its setting and its own token file; either alone gives nothing.
  // The personal token counts when the settings are missing, unreadable or name no type, but not
  // when they ask for business. The vertex-ai and api-key types need no token file, and vertex-ai
  // is reported as agent-platform.
  const std::vector<Case> cases = {
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {"acp_token.json"}, "oauth-personal"},
      {std::nullopt, {"acp_business_token.json"}, std::nullopt},
      {R"({"auth":{"type":"oauth-business"}})", {"acp_business_token.json"}, "oauth-business"},
      {R"({"auth":{"type":"oauth-business"}})", {"acp_token.json"}, std::nullopt},
      {R"({"auth":{"type":"vertex-ai"}})", {}, "agent-platform"},
      {R"({"auth":{"type":"api-key"}})", {}, "api-key"},
      {R"({"other":1})", {"acp_token.json"}, "oauth-personal"},
      {"not json", {"acp_token.json"}, "oauth-personal"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that a token file from one row cannot decide the next.
    test::TempDir home;
    const auto folder = home.path() / "antigravity-acp";
    std::filesystem::create_directories(folder);
    if (c.settings) write(folder / "settings.json", *c.settings);
    for (const auto& file : c.files) write(folder / file, "{}");
    EXPECT_EQ(antigravity_saved_method(home.path()), c.method) << c.settings.value_or("(none)");
  }
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
