// The worktree folder check: tilde expansion, the refusals, creation, links
// into a .git folder, and the write probe.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/repos/worktree_folder.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::repos {
namespace {

using ::tessarin::test::TempDir;

// Folds path and error into one string so both compare the same way; the "err: " prefix can't be
// mistaken for an absolute path.
std::string outcome(const Result<std::filesystem::path>& r) { return r ? r->string() : "err: " + r.error().message(); }

TEST(WorktreeFolder, ChecksCreatesAndProbes) {
  TempDir dir;
  const auto home = std::filesystem::canonical(dir.path());
  EXPECT_EQ(outcome(prepare_worktree_folder("  ~/trees  ", home)), (home / "trees").string());
  EXPECT_TRUE(std::filesystem::is_directory(home / "trees"));
  // A bare tilde gives the home folder itself, without the trailing slash it was passed with.
  EXPECT_EQ(outcome(prepare_worktree_folder("~", home.string() + "/")), home.string());
  for (std::string refused : {"relative/path", "~user/x", "", "   "})
    EXPECT_EQ(outcome(prepare_worktree_folder(refused, home)),
              "err: Choose an absolute folder path on the selected device")
        << refused;
  // The .git match ignores case and comes before creation, so not even the parent "repo" appears.
  EXPECT_EQ(outcome(prepare_worktree_folder((home / "repo" / ".Git" / "x").string(), home)),
            "err: Choose a folder outside Git's .git directory");
  EXPECT_FALSE(std::filesystem::exists(home / "repo"));
  std::filesystem::create_directories(home / "r" / ".git");
  std::filesystem::create_symlink(home / "r" / ".git", home / "sneaky");
  // The link's own name is harmless; the refusal depends on resolving it first.
  EXPECT_EQ(outcome(prepare_worktree_folder((home / "sneaky").string(), home)),
            "err: Choose a folder outside Git's .git directory");
  // The first call succeeded here, so its write probe must have cleaned up after itself.
  for (const auto& e : std::filesystem::directory_iterator(home / "trees"))
    ADD_FAILURE() << "probe left behind: " << e.path();
  // Root ignores permission bits, so the check means nothing there. The mode is restored
  // afterwards so the temp folder can be removed.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(home / "locked");
    ::chmod((home / "locked").c_str(), 0500);
    EXPECT_TRUE(outcome(prepare_worktree_folder((home / "locked").string(), home)).starts_with("err: io: "));
    ::chmod((home / "locked").c_str(), 0700);
  }
}

}  // namespace
}  // namespace tessarin::engine::repos
