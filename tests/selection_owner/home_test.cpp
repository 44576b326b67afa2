// The tool's home folder: QUINDESK_HOME's checks in their order with their
// hints, and the HOME fallback that refuses a link.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "selection-owner/home.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::selection_owner {
namespace {

// Each row passes the checks of the rows above it and stops at its own. The order matters for at
// least two: an empty value is not absolute either, and a link looked at by itself is not a
// directory, so moving those checks down would give the user another message and hint.
TEST(ToolHome, QuindeskHomeCasesWithTheirHints) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  std::ofstream(tmp / "file") << "x";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  const std::string t = tmp.path().string();
  struct Case {
    std::string value;
    // The user id is an argument, so me + 1 plays the different user without a chown, which would
    // need root.
    uid_t uid;
    std::string message;
    std::string hint;
  };
  const uid_t me = ::getuid();
  // "/file/below" runs through a regular file and fails with ENOTDIR (20). A path that is merely
  // missing is no error, as "/new/deeper" shows further down.
  const Case cases[] = {
      {"", me, "QUINDESK_HOME must not be empty", "Unset the variable or set it to an absolute directory path."},
      {"rel/dir", me, "QUINDESK_HOME must be an absolute path, got 'rel/dir'",
       "Set QUINDESK_HOME to an absolute directory path."},
      {t + "/file/below", me, "Cannot access QUINDESK_HOME '" + t + "/file/below': Not a directory (os error 20)",
       "Check permissions on the parent directory or choose a different path."},
      {t + "/link", me, "QUINDESK_HOME must not be a symlink: '" + t + "/link'",
       "Point QUINDESK_HOME at a real directory, not a symlink."},
      {t + "/real", me + 1, "QUINDESK_HOME is owned by a different user: '" + t + "/real'",
       "Choose a directory you own for QUINDESK_HOME."},
      {t + "/file", me, "QUINDESK_HOME must be a directory: '" + t + "/file'",
       "Remove the file at this path or choose a different QUINDESK_HOME."},
  };
  for (const auto& c : cases) {
    // HOME names a usable folder in every row, so a refusal here also shows that a bad
    // QUINDESK_HOME is reported and not passed over in favour of HOME.
    auto home = tool_home_dir(env::Environment::from({{"QUINDESK_HOME", c.value}, {"HOME", t + "/real"}}), c.uid);
    ASSERT_FALSE(home.has_value()) << c.value;
    EXPECT_EQ(home.error().message, c.message);
    EXPECT_EQ(home.error().hint, c.hint);
    EXPECT_FALSE(clipboard_state_dir(env::Environment::from({{"QUINDESK_HOME", c.value}}), c.uid).has_value());
  }

  // Present, or still to be made: both accepted as they are.
  EXPECT_EQ(tool_home_dir(env::Environment::from({{"QUINDESK_HOME", t + "/real"}}), me).value(), tmp / "real");
  // Neither "new" nor "deeper" exists, so more than one missing level is accepted.
  EXPECT_EQ(tool_home_dir(env::Environment::from({{"QUINDESK_HOME", t + "/new/deeper"}}), me).value(),
            tmp / "new" / "deeper");
  EXPECT_EQ(clipboard_state_dir(env::Environment::from({{"QUINDESK_HOME", t + "/real"}}), me).value(),
            tmp / "real" / "clipboard");
}

TEST(ToolHome, FallsBackToHomeButNeverThroughALink) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  const std::string real = (tmp / "real").string();
  const std::string link = (tmp / "link").string();
  const uid_t me = ::getuid();
  using Vars = std::map<std::string, std::string>;

  // The fallback adds ".quindesk" below HOME or USERPROFILE, while QUINDESK_HOME is taken as the
  // tool's folder itself.
  EXPECT_EQ(tool_home_dir(env::Environment::from(Vars{{"HOME", real}}), me).value(), tmp / "real" / ".quindesk");
  EXPECT_EQ(tool_home_dir(env::Environment::from(Vars{{"USERPROFILE", real}}), me).value(),
            tmp / "real" / ".quindesk");
  // USERPROFILE counts only when HOME is unset: a HOME that is set but empty, or a link, ends the
  // search even with a good USERPROFILE beside it.
  const Vars refused[] = {
      {{"HOME", link}},                          // the launcher refuses a linked HOME too
      {{"HOME", real + "/missing"}},
      {{"HOME", link}, {"USERPROFILE", real}},   // an unusable HOME does not fall back
      {{"HOME", ""}, {"USERPROFILE", real}},
      {},
  };
  for (const auto& vars : refused) {
    auto home = tool_home_dir(env::Environment::from(vars), me);
    ASSERT_FALSE(home.has_value());
    EXPECT_EQ(home.error().message, "HOME directory not found");
  }
  // The owner check holds for the fallback too: the same HOME that was accepted above is refused
  // for another user id.
  EXPECT_FALSE(tool_home_dir(env::Environment::from(Vars{{"HOME", real}}), me + 1).has_value());
}

}  // namespace
}  // namespace tessarin::selection_owner
