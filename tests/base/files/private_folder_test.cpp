/*
 * These tests run the private-folder and private-file helpers against real temporary folders and
 * read the results back as permission bits. Folders that the helpers create must be 0700 and files
 * 0600 whatever the umask, while folders already there change only when they are narrowed by name.
 * Each test builds its own TempFolder, so the tests share no files, but a ScopedUmask changes the
 * umask of the whole process while it lives.
 */
#include "base/fs/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/private_file.hpp"
#include "base/files/file_test_support.hpp"
#include "support/record_lock.hpp"

namespace tessarin::fs {
namespace {

using test::another_process_sees_a_lock;
using test::mode_of;
using test::ScopedUmask;
using test::TempFolder;

TEST(PrivateFolders, NewFoldersAre0700UnderAnyUmaskAndFoldersThereKeepTheirs) {
  // A plain mkdir with 0777 would give 0777 under mask 0 and 0755 under 022, so 0700 under both
  // cannot come from the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    TempFolder dir;
    const ScopedUmask scoped(mask);
    // The starting mode is set outright, so the 0755 check below does not depend on how the folder
    // was made.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(create_private_folders(dir / "a/b/c"));
    for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / made), 0700u) << made << " " << mask;
    EXPECT_EQ(mode_of(dir.path()), 0755u);
    ASSERT_TRUE(create_private_folders(dir / "a/b"));  // there already
    // Writing an engine file makes its folders the same way.
    ASSERT_TRUE(write_private_file(dir / "x/y/token", std::string_view("t")));
    EXPECT_EQ(mode_of(dir / "x"), 0700u);
    EXPECT_EQ(mode_of(dir / "x/y"), 0700u);
  }
  TempFolder dir;
  test::put_file(dir / "file", "", 0600);
  auto refused = create_private_folders(dir / "file/below");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code().value(), ENOTDIR);
}

TEST(PrivateFolders, NarrowingTakesOnlyTheFolderItselfAndNoLink) {
  TempFolder dir;
  ASSERT_TRUE(create_private_folders(dir / "data/app"));
  // Both folders were just created as 0700, so they are widened first; otherwise narrowing would
  // have nothing to show.
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "data/app").c_str(), 0755), 0);
  ASSERT_TRUE(narrow_private_folder(dir / "data"));
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data/app"), 0755u);
  ASSERT_TRUE(narrow_private_folder(dir / "data"));  // already private

  std::filesystem::create_symlink(dir / "data/app", dir / "link");
  EXPECT_FALSE(narrow_private_folder(dir / "link"));
  EXPECT_EQ(mode_of(dir / "data/app"), 0755u);
  EXPECT_FALSE(narrow_private_folder(dir / "missing"));
}

TEST(PrivateFolders, APreparedFileIs0600NewOrNarrowedAndNeverALink) {
  TempFolder dir;
  const ScopedUmask scoped(0);
  ASSERT_TRUE(prepare_private_file(dir / "new.sqlite3"));
  EXPECT_EQ(mode_of(dir / "new.sqlite3"), 0600u);
  test::put_file(dir / "old.sqlite3", "kept", 0644);
  ASSERT_TRUE(prepare_private_file(dir / "old.sqlite3"));
  EXPECT_EQ(mode_of(dir / "old.sqlite3"), 0600u);
  EXPECT_EQ(test::read_file(dir / "old.sqlite3"), "kept");

  test::put_file(dir / "elsewhere", "", 0644);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.sqlite3");
  EXPECT_FALSE(prepare_private_file(dir / "link.sqlite3"));
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);
  ASSERT_TRUE(create_private_folders(dir / "folder"));
  EXPECT_FALSE(prepare_private_file(dir / "folder"));
  EXPECT_FALSE(prepare_private_file(dir / "no/such/folder/db"));
}

TEST(PrivateFolders, PreparingAFileTheProcessHoldsLockedKeepsItsLocks) {
  TempFolder dir;
  for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    // std::to_string prints the mode in decimal, so the names are held-384 and held-420, one file
    // per mode.
    const auto file = dir / ("held-" + std::to_string(mode) + ".sqlite3");
    test::put_file(file, "", mode);
    const test::HeldReadLock lock(file);
    ASSERT_TRUE(lock.held());
    // The question goes to another process because a process's own record locks never conflict
    // with each other. Asking before the call proves that the later check can see a lock at all.
    ASSERT_TRUE(another_process_sees_a_lock(file));
    // POSIX record locks are dropped when the process closes any descriptor of the file, so a
    // plain open, chmod and close here would lose the lock held above.
    ASSERT_TRUE(prepare_private_file(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(another_process_sees_a_lock(file)) << "preparing the file dropped the lock; mode " << std::oct << mode;
  }
}

}  // namespace
}  // namespace tessarin::fs
