// The command line, the profile folder and its one owner, and cookies that
// outlive the process only on a profile.
#include <sys/stat.h>

#include "browser_webview/browser_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::test {
namespace {

using namespace std::chrono_literals;

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, which matches none of the modes expected below.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(BrowserWebviewTest, BadArgumentsAndProfilesAreRefusedWithExitOne) {
  TempDir tmp;
  // A regular file cannot have children, so a profile below it fails to be created whatever rights
  // the test runs with.
  std::ofstream(tmp / "a-file") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string absolute = "Browser profile requires an absolute storage directory";
  // A relative path, an extra argument, a missing value and an unknown option share one message;
  // only the last case gets as far as the file system.
  for (const Case& c : {Case{{"--profile", "relative/dir"}, absolute},
                        Case{{"--profile", (tmp / "p").string(), "extra"}, absolute},
                        Case{{"--profile"}, absolute},
                        Case{{"--other", (tmp / "p").string()}, absolute},
                        Case{{"--profile", (tmp / "a-file" / "sub").string()},
                             "Could not create or write the browser profile directory"}}) {
    auto browser = launch(c.args);
    // Accepting the ready packet as well lets a browser that wrongly starts fail the type check at
    // once, instead of using up the whole patience.
    auto error = browser->wait_for([](const WebviewPacket& p) { return p.type == 'E' || p.type == 'R'; }, patience);
    ASSERT_TRUE(error) << c.args.front();
    EXPECT_EQ(error->type, 'E');
    EXPECT_EQ(error->id, 0u);
    EXPECT_EQ(error->payload, c.message) << c.args.back();
    EXPECT_EQ(browser->wait_exit(), 1) << c.args.back();
  }
}

TEST_F(BrowserWebviewTest, AProfileIsPrivateAndASecondProcessOnItIsRefusedWhileTheFirstRuns) {
  TempDir tmp;
  // The test does not create nested, so the browser has to make both levels.
  const auto profile = tmp / "nested" / "profile";
  start({"--profile", profile.string()});
  // start() has waited for the ready packet, so the folders and files are expected to exist by
  // now.
  EXPECT_EQ(mode_of(profile), 0700u);
  EXPECT_EQ(mode_of(profile / "data"), 0700u);
  EXPECT_EQ(mode_of(profile / "cache"), 0700u);
  EXPECT_EQ(mode_of(profile / "profile.lock"), 0600u);
  EXPECT_EQ(mode_of(profile / "cookies.sqlite"), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(profile))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".write-test-")) << entry.path();

  // Uses launch() because start() would insist on a ready packet and replace the first browser,
  // which has to keep running here.
  auto second = launch({"--profile", profile.string()});
  auto refused = second->wait_for([](const WebviewPacket& p) { return p.type == 'E' || p.type == 'R'; }, patience);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload,
            "Browser profile is in use by another process or cannot be locked. Close the other Tessarin instance and "
            "reopen this tab.");
  EXPECT_EQ(second->wait_exit(), 1);

  // The first goes on.
  command(1, "create");
  EXPECT_EQ(eval(1, "1+1"), "2");
  command(0, "shutdown");
  // The third browser may start only after this exit, since the first holds the profile until
  // then.
  EXPECT_EQ(child().wait_exit(), 0);
  // Once it is gone, the profile is free again.
  auto third = launch({"--profile", profile.string()});
  EXPECT_TRUE(third->wait_for('R', 0, patience));
}

TEST_F(BrowserWebviewTest, ACookieSurvivesARestartOnTheProfileAndNotWithoutOne) {
  // Max-Age makes this a persistent cookie; a session cookie would be lost at the restart even
  // with a profile.
  server.set("/set", html("<title>set</title>set", {{"Set-Cookie", "flavour=oat; Max-Age=86400; Path=/"}}));
  server.set("/read", html("<title>read</title>read"));
  TempDir tmp;
  const std::string profile = (tmp / "profile").string();
  for (const bool with_profile : {true, false}) {
    const std::vector<std::string> args =
        with_profile ? std::vector<std::string>{"--profile", profile} : std::vector<std::string>{};
    start(args);
    command(1, "create");
    ASSERT_TRUE(load(1, server.base() + "/set"));
    command(0, "shutdown");
    // Waits for a full exit, so the second browser finds the profile free and can only know the
    // cookie from disk.
    EXPECT_EQ(child().wait_exit(), 0) << child().stderr_text();

    start(args);
    command(1, "create");
    // The server keeps the requests of earlier runs, so the search starts after them. Without
    // that, the second pass could pick up the cookie sent in the first.
    const std::size_t before = server.requests().size();
    ASSERT_TRUE(load(1, server.base() + "/read"));
    std::optional<std::string> cookie;
    const auto seen = server.requests();
    for (std::size_t i = before; i < seen.size(); ++i)
      if (seen[i].target == "/read") cookie = seen[i].header("Cookie");
    // In the branch without a profile, *cookie is evaluated only when the check fails, which is
    // exactly when there is a value.
    if (with_profile)
      EXPECT_EQ(cookie.value_or("<none>"), "flavour=oat");
    else
      EXPECT_FALSE(cookie) << *cookie;
    child().close_input();  // end of input shuts down as the command does
    EXPECT_EQ(child().wait_exit(), 0);
  }
}

// A plain TEST, so the fixture's check for the Xvfb tools does not apply; this case needs no
// display.
TEST(BrowserWebviewStart, WithoutADisplayItSaysSoOnStandardErrorAndExitsWithOne) {
  WebviewChild browser(webview_program("browser-webview"), {}, {}, /*with_display=*/false);
  ASSERT_TRUE(browser.started());
  EXPECT_EQ(browser.wait_exit(), 1);
  // Unlike a refused profile, which is reported in an E packet, this failure is told on standard
  // error alone.
  EXPECT_FALSE(browser.next(std::chrono::milliseconds(200))) << "no packet at all";
  EXPECT_NE(browser.stderr_text().find("Could not connect WebKitGTK to the display."), std::string::npos)
      << browser.stderr_text();
}

}  // namespace
}  // namespace tessarin::test
