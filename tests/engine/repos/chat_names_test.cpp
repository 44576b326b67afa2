// Worktree names, title branches, worktree folder settings and the chat's
// own folder: the parts that need no git.
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "engine/repos/chat_folder.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/worktree_settings.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::TempDir;
using testing::write_file;

// The home folder of the process, as the engine hands it down.
HomeLookup process_home() { return home_lookup(env::Environment::from_process()); }

// The same seed must give the same name, so changing the order of the words would break these
// pairs. The last seed is above 2,147,483,647 and therefore needs an unsigned type.
TEST(WorktreeNames, SeedPicksAdjectiveAndNoun) {
  EXPECT_EQ(worktree_name_for_seed(0), "swift-otter");
  EXPECT_EQ(worktree_name_for_seed(31), "cobalt-harbor");
  EXPECT_EQ(worktree_name_for_seed(2654435769u), "warm-otter");
}

TEST(WorktreeNames, TitleBranches) {
  // Letters are lowered, and a run of other characters becomes one "-", with none left at either
  // end. An apostrophe vanishes without a dash, so "Don't" gives "dont". Only ASCII counts: the
  // "é" in "Café au" merges with the blank after it into one dash. When nothing is left, the name
  // is "update". The long alphabet is cut after 26 + 22 = 48 characters, at the second "v".
  const std::pair<const char*, const char*> cases[] = {
      {"Add dark mode, please!", "tessarin/add-dark-mode-please"},
      {"Don't panic", "tessarin/dont-panic"},
      {"\"Quoted\" `code` title", "tessarin/quoted-code-title"},
      {"日本語のタイトル", "tessarin/update"},
      {"   ", "tessarin/update"},
      {"--- Fix   the  bug ---", "tessarin/fix-the-bug"},
      {"Café au lait", "tessarin/caf-au-lait"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH",
       "tessarin/abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv"},
      // The cut at 48 can leave a "-" at the end, which goes.
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", "tessarin/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& [title, branch] : cases) EXPECT_EQ(branch_for_title(title), branch) << title;
}

// The order of precedence is the override, then the custom folder, then the default. The custom
// folder counts only when it is both switched on and set.
TEST(WorktreeSettings, EffectiveFolderRule) {
  WorktreeSettingsStore plain("/d/worktree-settings.json", "/home/u/.tessarin/worktrees", std::nullopt, {});
  WorktreeSettingsStore overridden("/d/worktree-settings.json", "/home/u/.tessarin/worktrees",
                                   std::filesystem::path("/env/wt"), {});
  const WorktreeSettings custom{true, "/custom"};
  const WorktreeSettings custom_off{false, "/custom"};
  // Switched on but without a folder: this must fall back to the default and not yield an empty
  // path.
  const WorktreeSettings custom_missing{true, std::nullopt};
  EXPECT_EQ(worktree_settings::resolve_dir(plain, custom), "/custom");
  EXPECT_EQ(worktree_settings::resolve_dir(plain, custom_off), "/home/u/.tessarin/worktrees");
  EXPECT_EQ(worktree_settings::resolve_dir(plain, custom_missing), "/home/u/.tessarin/worktrees");
  // The override wins even over a complete custom setting.
  EXPECT_EQ(worktree_settings::resolve_dir(overridden, custom), "/env/wt");
  // The calls above were handed their settings; effective_dir() takes them from the store, so the
  // store has to be changed first.
  plain.update([&](WorktreeSettings& s) { s = custom; });
  EXPECT_EQ(worktree_settings::effective_dir(plain), "/custom");
}

TEST(WorktreeSettings, OpenReadsTheFileAndTheOverride) {
  TempDir dir;
  write_file(dir / "data" / "worktree-settings.json",
             "{\n  \"useCustomDirectory\": true,\n  \"customDirectory\": \"/mine\"\n}\n");
  // The override is passed as an empty string here, not left out.
  auto store = WorktreeSettingsStore::open(dir / "data", "/home/u", std::string());
  EXPECT_EQ(store.settings(), (WorktreeSettings{true, "/mine"}));
  EXPECT_EQ(store.override_dir(), std::nullopt);  // empty counts as unset
  EXPECT_EQ(store.default_dir(), "/home/u/.tessarin/worktrees");
  EXPECT_EQ(store.settings_file(), dir / "data" / "worktree-settings.json");
  // The file still says "/mine", so this shows the override winning after a real open as well.
  EXPECT_EQ(worktree_settings::effective_dir(WorktreeSettingsStore::open(dir / "data", "/home/u", "/env")), "/env");

  // Neither a broken file nor a missing one is an error: both open with the default settings.
  write_file(dir / "data" / "worktree-settings.json", "{not json");
  EXPECT_EQ(WorktreeSettingsStore::open(dir / "data", "/home/u", std::nullopt).settings(), WorktreeSettings{});
  EXPECT_EQ(WorktreeSettingsStore::open(dir / "none", "/home/u", std::nullopt).settings(), WorktreeSettings{});
}

// The path must lie strictly below the base once ".." and symlinks are resolved, so comparing the
// text of the two paths would not be enough.
TEST(RequireInside, RefusesWhatLeavesTheFolder) {
  TempDir dir;
  auto base = dir / "wt";
  std::filesystem::create_directories(base / "repo");
  std::filesystem::create_directories(dir / "elsewhere");
  // One link leads out of the base and the other back to the base itself. Both look like ordinary
  // entries inside it.
  std::filesystem::create_directory_symlink(dir / "elsewhere", base / "link");
  std::filesystem::create_directory_symlink(base, base / "self");

  // The target need not exist yet, and in the next check not even the base does.
  EXPECT_TRUE(require_inside(base, base / "repo" / "calm-otter"));
  EXPECT_TRUE(require_inside(dir / "not-yet", dir / "not-yet" / "a" / "b"));
  // "a" doesn't exist, yet "a/../b" still comes down to "b" directly below the base.
  EXPECT_TRUE(require_inside(base, base / "a" / ".." / "b"));
  // The base itself is refused, and so is "self", which resolves to it. "link/x" starts with the
  // base's path but ends up in "elsewhere", and "repo/../.." climbs to the base's parent.
  for (const auto& outside : {base, base / "..", base / ".." / "elsewhere" / "x", base / "link" / "x",
                              base / "self", base / "repo" / ".." / "..", std::filesystem::path("/tmp")}) {
    auto checked = require_inside(base, outside);
    ASSERT_FALSE(checked) << outside;
    EXPECT_NE(checked.error().message().find("does not lie inside"), std::string::npos);
  }
}

TEST(ChatFolder, ScratchChatsGetTheirOwnFolder) {
  TempDir dir;
  auto scratch = dir / "data" / "scratch";
  // The blanks around the path are trimmed. A single name below "~/.tessarin/scratch/" is mapped
  // to the given scratch folder, not to the one under the home folder.
  auto folder = ensure_chat_folder("  ~/.tessarin/scratch/2024-05-01-abc  ", scratch, process_home());
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, (scratch / "2024-05-01-abc").string());
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "2024-05-01-abc"));

  // "." and ".." would be the scratch root or the data folder itself.
  for (const char* name : {"~/.tessarin/scratch/..", "~/.tessarin/scratch/."}) {
    // Creating the folder and merely working out its path must refuse the same names, or a reader
    // could be sent to a folder that is never created.
    auto refused = ensure_chat_folder(name, scratch, process_home());
    EXPECT_FALSE(refused) << name;
    EXPECT_FALSE(chat_folder_path(name, scratch, process_home())) << name;
  }
  // Readers get the same folder and create nothing.
  EXPECT_EQ(chat_folder_path("~/.tessarin/scratch/other", scratch, process_home()), (scratch / "other").string());
  EXPECT_FALSE(std::filesystem::exists(scratch / "other"));
}

TEST(ChatFolder, CreationFailureNamesTheFolder) {
  TempDir dir;
  // With a file in place of the root, creating a folder below it fails with "Not a directory",
  // error 20. Unlike a permission error, this also happens when the tests run as root.
  write_file(dir / "scratch", "a file where the root should be");
  auto folder = ensure_chat_folder("~/.tessarin/scratch/x", dir / "scratch", process_home());
  ASSERT_FALSE(folder);
  // The message names the chat's folder "x", although it is the root above it that is in the way.
  EXPECT_EQ(folder.error().message(),
            "could not create the chat's folder " + (dir / "scratch" / "x").string() + ": Not a directory (os error 20)");
}

TEST(ChatFolder, TildeExpandsAgainstHome) {
  TempDir dir;
  HomeLookup home = [] { return Result<std::filesystem::path>(std::filesystem::path("/home/u")); };
  // A lookup that fails, used to show which paths need the home folder at all: those that don't
  // must still work with it.
  HomeLookup no_home = [] { return Result<std::filesystem::path>(fail("User home directory unavailable on this device")); };
  auto scratch = dir / "scratch";
  EXPECT_EQ(ensure_chat_folder("~", scratch, home), "/home/u");
  EXPECT_EQ(ensure_chat_folder("~/src/app", scratch, home), "/home/u/src/app");
  // Two names below the scratch root: an ordinary "~/" path, nothing created.
  EXPECT_EQ(ensure_chat_folder("~/.tessarin/scratch/a/b", scratch, home), "/home/u/.tessarin/scratch/a/b");
  EXPECT_FALSE(std::filesystem::exists(scratch));
  // Only "~" alone or "~/" at the start is expanded. "~name/x" and absolute paths come back
  // unchanged, without a home folder.
  EXPECT_EQ(ensure_chat_folder("~name/x", scratch, no_home), "~name/x");
  EXPECT_EQ(ensure_chat_folder("/abs/path", scratch, no_home), "/abs/path");
  // Here the home folder is needed, and the lookup's own error is passed on as it is.
  auto missing = ensure_chat_folder("~/x", scratch, no_home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "User home directory unavailable on this device");
}

// The variables come from a map and not from the process, so the result doesn't depend on the
// machine running the test.
TEST(ChatFolder, HomeComesFromTheGivenEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    // Empty when the lookup has to fail.
    std::optional<std::string> home;
  };
  // USERPROFILE is used only when HOME is absent: with the relative "home/given" the lookup fails
  // although "/profile" is there. The byte 0xff never occurs in UTF-8, so that HOME is refused
  // too.
  const std::vector<Case> cases = {
      {"HOME", {{"HOME", "/home/given"}, {"USERPROFILE", "/profile"}}, "/home/given"},
      {"USERPROFILE without HOME", {{"USERPROFILE", "/profile"}}, "/profile"},
      {"a relative HOME is no home", {{"HOME", "home/given"}, {"USERPROFILE", "/profile"}}, std::nullopt},
      {"a HOME that is not UTF-8 is no home", {{"HOME", "/home/\xff"}}, std::nullopt},
      {"neither", {}, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto folder = ensure_chat_folder("~/src", dir / "scratch", home_lookup(env::Environment::from(c.vars)));
    if (c.home) {
      EXPECT_EQ(folder, *c.home + "/src") << c.name;
    } else {
      ASSERT_FALSE(folder) << c.name;
      EXPECT_EQ(folder.error().message(), "User home directory unavailable on this device") << c.name;
    }
  }
}

// Gives the path back only if the chat has no space and the path is a scratch one. The same path
// with "space-1" gives nothing, and neither does "/home/u/app" without a space, nor a missing
// path.
TEST(ChatFolder, ScratchCwdOnlyForProjectlessScratchRows) {
  const std::string scratch = "~/.tessarin/scratch/2024-05-01-abc";
  EXPECT_EQ(scratch_cwd(scratch, std::nullopt), scratch);
  EXPECT_EQ(scratch_cwd(scratch, std::string("space-1")), std::nullopt);
  EXPECT_EQ(scratch_cwd(std::string("/home/u/app"), std::nullopt), std::nullopt);
  EXPECT_EQ(scratch_cwd(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tessarin::engine::repos
