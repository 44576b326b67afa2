/*
 * Checks how a launch settles on a search path, a scratch folder, a program file and a sign-in
 * link. The path tests pass the sources of search_path_value in order (program folder, engine
 * PATH, login-shell PATH), then set_search_path does the same job on a command. Whether the
 * engine's PATH holds system folders alone decides which of the last two goes first. The scratch
 * tests pass an environment made by hand, which keeps the new folders inside a TempDir.
 */
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "harness/launch/explicit_path.hpp"
#include "harness/launch/scratch.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/sign_in_link.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

using process::is_system_only_path;
using process::search_path_value;

TEST(SystemOnlyPath, RecognisesLauncherPaths) {
  EXPECT_TRUE(is_system_only_path(std::nullopt));
  EXPECT_TRUE(is_system_only_path(""));
  // Repeated and trailing slashes do not matter in the comparison, and the empty entry between the
  // colons is passed over.
  EXPECT_TRUE(is_system_only_path("/bin:/usr/bin/::/usr//local/bin"));
  EXPECT_TRUE(is_system_only_path("/var/run/com.apple.security.cryptexd/codex.system/bootstrap/usr/bin:/usr/bin"));
  EXPECT_FALSE(is_system_only_path("/usr/bin:/home/u/.local/bin"));
  // The folder name has to match as a whole: paths below cryptexd count as system folders, but
  // cryptexd2 merely starts with the same letters.
  EXPECT_FALSE(is_system_only_path("/var/run/com.apple.security.cryptexd2"));
}

TEST(SearchPath, LoginShellFirstOnlyForSystemOnlyEnginePath) {
  // The engine's PATH is system-only, so the login entries lead. The engine then adds just /bin/,
  // spelt as it was given, since /usr/bin is already there.
  EXPECT_EQ(search_path_value(std::nullopt, "/usr/bin:/bin/", "/home/u/bin:/usr/bin"),
            "/home/u/bin:/usr/bin:/bin/");
  EXPECT_EQ(search_path_value(std::nullopt, std::nullopt, "/home/u/bin"), "/home/u/bin");
  // /opt/tool makes this more than a system path, so the engine's order is kept in front and the
  // login shell adds only what is new.
  EXPECT_EQ(search_path_value(std::nullopt, "/opt/tool:/usr/bin", "/home/u/bin:/usr/bin"),
            "/opt/tool:/usr/bin:/home/u/bin");
}

TEST(SearchPath, ProgramFolderFirstAndDuplicatesOnce) {
  // All three sources name the same folder with different slashes, and the first spelling is the
  // one that stays.
  EXPECT_EQ(search_path_value("/opt/agent/bin", "/opt/agent/bin/:/usr/bin", "/opt//agent/bin:/x"),
            "/opt/agent/bin:/usr/bin:/x");
  // An empty entry is kept once, at its first place.
  EXPECT_EQ(search_path_value(std::nullopt, "/a::/b", "/c::/a"), "/a::/b:/c");
  // A folder with a colon in its name cannot be an entry of a colon-separated list, where it would
  // read as /odd and dir. The result is no value at all.
  EXPECT_EQ(search_path_value("/odd:dir", "/a", std::nullopt), std::nullopt);
}

TEST(SearchPath, SetSearchPathUsesProgramFolder) {
  testing::ScopedEnv path("PATH", "/opt/tool:/usr/bin");
  // With the capture off, the result depends on the PATH set above and not on the shell of the
  // machine running the test.
  testing::ScopedEnv no_shell("TESSARIN_NO_LOGIN_SHELL", "1");
  process::Command with_dir("/opt/agents/claude", env::Environment::from_process());
  process::set_search_path(with_dir, "/opt/agents/claude", testing::process_env());
  EXPECT_EQ(with_dir.effective_env("PATH"), "/opt/agents:/opt/tool:/usr/bin");
  // A bare name has no folder to put in front, so PATH stays as the engine has it.
  process::Command bare("claude", env::Environment::from_process());
  process::set_search_path(bare, "claude", testing::process_env());
  EXPECT_EQ(bare.effective_env("PATH"), "/opt/tool:/usr/bin");
}

TEST(LaunchUtilities, TempEnvAndNullStdin) {
  process::Command cmd("x", env::Environment::from_process());
  set_temp_env("/scratch/a", cmd);
  ASSERT_EQ(cmd.env.size(), 3u);
  EXPECT_EQ(cmd.env[0].first, "TEMP");
  EXPECT_EQ(cmd.env[1].first, "TMP");
  EXPECT_EQ(cmd.env[2].first, "TMPDIR");
  EXPECT_EQ(cmd.effective_env("TMPDIR"), "/scratch/a");
  auto quiet = process::null_stdin_command("/bin/true", testing::process_env());
  EXPECT_EQ(quiet.stdin_mode, process::Stdio::null);
  EXPECT_TRUE(quiet.kill_on_drop);
}

TEST(Scratch, SafeLabelsAndDistinctPrivateFoldersOfTheDataFolderNeverTheTemporaryFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  const auto env = env::Environment::from({{"HOME", (dir / "home").string()}, {"TMPDIR", (dir / "tmp").string()}});
  auto a = scratch::create_dir("my job!", env);
  auto b = scratch::create_dir("my job!", env);
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).chain_text();
  EXPECT_NE(*a, *b);
  // TMPDIR is set and exists, yet the folder is made below HOME. The last check confirms that
  // TMPDIR stayed empty.
  EXPECT_EQ(a->parent_path(), dir / "home" / ".tessarin" / "tmp");
  // The space and the '!' each turn into '-', and one more '-' comes before the pid, giving
  // "my-job--<pid>-". The part after that differs between calls with the same label.
  EXPECT_EQ(a->filename().string().rfind("my-job--" + std::to_string(::getpid()) + "-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto unicode = scratch::create_dir("d\u00E9j\u00E0", env);
  ASSERT_TRUE(unicode);
  // Each accented letter is two bytes in UTF-8 but yields a single '-', so the label is replaced
  // by character: "d-j-" and then the separator.
  EXPECT_EQ(unicode->filename().string().rfind("d-j--", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

TEST(Scratch, NoDataFolderIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(scratch::create_dir("x", env::Environment::from({{"TMPDIR", dir.path().string()}})));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A regular file stands where the tmp folder has to be, so no folder can be created below it and
  // the call has to report that.
  dir.write("data/tmp", "");
  EXPECT_FALSE(scratch::create_dir("x", env::Environment::from({{"TESSARIN_DATA_DIR", (dir / "data").string()}})));
}

TEST(RequireExisting, OnlyRegularFiles) {
  testing::TempDir tmp;
  auto file = tmp.write("agent", "x", 0755);
  std::filesystem::create_symlink(file, tmp / "link");
  EXPECT_TRUE(executable::require_existing(file));
  // Links are followed, so what counts is the file that the link points to.
  EXPECT_TRUE(executable::require_existing(tmp / "link"));
  auto dir = executable::require_existing(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), tmp.path().string() + " does not exist");
  EXPECT_FALSE(executable::require_existing(tmp / "missing"));
}

TEST(ExtractUrl, FirstLinkWithoutTrailingPunctuation) {
  // The ')' and '.' after the address are left off, while '?' and '=' within it stay.
  EXPECT_EQ(acp::extract_url("Open (https://example.com/auth?x=1). now"), "https://example.com/auth?x=1");
  EXPECT_EQ(acp::extract_url("a https://b.test/1 then http://a.test/2"), "https://b.test/1");
  // Position in the text decides, not the scheme: here the http link comes first and wins over the
  // later https one.
  EXPECT_EQ(acp::extract_url("see http://a.test/2 or https://b.test/1"), "http://a.test/2");
  EXPECT_EQ(acp::extract_url("https:// nothing"), std::nullopt);
  EXPECT_EQ(acp::extract_url("no link here"), std::nullopt);
  EXPECT_EQ(acp::extract_url("HTTPS://Example.COM"), std::nullopt) << "the search is for lower-case schemes";
  // The link comes back in normal form, with the host in lower case and "/" for the empty path.
  EXPECT_EQ(acp::extract_url("go to https://Example.COM"), "https://example.com/");
}

}  // namespace
}  // namespace tessarin::harness
