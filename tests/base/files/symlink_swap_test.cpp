// Swapping a link's target in one rename, against the real file system.
#include "base/fs/symlink_swap.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tessarin::fs {
namespace {

TEST(SymlinkSwap, ReplacesAnExistingLinkAndClearsAStaleTemporary) {
  test::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "1.0");
  std::filesystem::create_directories(root / "2.0");
  const auto link = root / "current";
  const auto temp = root / ".current-77";

  ASSERT_TRUE(swap_symlink(link, root / "1.0", temp));
  EXPECT_EQ(std::filesystem::read_symlink(link), root / "1.0");

  // A temporary left by an earlier run of the same process id is replaced.
  std::filesystem::create_symlink(root / "elsewhere", temp);
  ASSERT_TRUE(swap_symlink(link, root / "2.0", temp));
  EXPECT_EQ(std::filesystem::read_symlink(link), root / "2.0");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
}

TEST(SymlinkSwap, NamesTheStepThatFailed) {
  test::TempDir dir;
  const auto root = dir.path();
  // The temporary's folder is missing: the link cannot be made.
  auto missing = swap_symlink(root / "current", root / "v", root / "no" / ".tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, SymlinkSwapError::Step::create);
  EXPECT_EQ(missing.error().error.code(), std::errc::no_such_file_or_directory);

  // A folder in the link's place cannot be renamed over: the temporary goes.
  std::filesystem::create_directories(root / "current" / "inside");
  auto blocked = swap_symlink(root / "current", root / "v", root / ".tmp");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, SymlinkSwapError::Step::swap);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / ".tmp")));
  EXPECT_TRUE(std::filesystem::is_directory(root / "current" / "inside"));
}

}  // namespace
}  // namespace tessarin::fs
