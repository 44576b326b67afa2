/*
 * Pins down what create_file_if_absent returns and leaves behind: an error on failure, true when
 * this call made the file, false when one was already there. Each test works in its own TempFolder
 * and compares the folder's listing too, so a stray temporary name fails it just as wrong content
 * does. The last test lets several threads race for one path and matches the thread that reported
 * true against the content found.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/atomic_write.hpp"
#include "file_test_support.hpp"

namespace tessarin::fs {
namespace {

using test::entries_of;
using test::mode_of;
using test::put_file;
using test::read_file;
using test::ScopedUmask;
using test::TempFolder;

TEST(CreateFileIfAbsent, CreatesTheFileWithPrivatePermissionsAndNoLeftovers) {
  TempFolder dir;
  ScopedUmask umask(022);
  auto created = create_file_if_absent(dir / "owner.json", std::string_view("{\"a\":1}\n"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(read_file(dir / "owner.json"), "{\"a\":1}\n");
  // A plain creation with 0666 under umask 022 would give 0644, so 0600 here can't come from the
  // umask.
  EXPECT_EQ(mode_of(dir / "owner.json"), 0600u);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"owner.json"}));
}

TEST(CreateFileIfAbsent, KeepsAnExistingFileUntouched) {
  TempFolder dir;
  put_file(dir / "device-id", "first", 0644);
  auto created = create_file_if_absent(dir / "device-id", std::string_view("second"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(*created);
  EXPECT_EQ(read_file(dir / "device-id"), "first");
  EXPECT_EQ(mode_of(dir / "device-id"), 0644u);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"device-id"}));

  // An empty file exists too: it is not replaced.
  put_file(dir / "empty", "", 0600);
  auto again = create_file_if_absent(dir / "empty", std::string_view("content"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(CreateFileIfAbsent, MissingFolderFailsWithTheSystemError) {
  TempFolder dir;
  auto created = create_file_if_absent(dir / "missing" / "file", std::string_view("x"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

TEST(CreateFileIfAbsent, ExactlyOneOfManyRacingWritersWinsAndItsContentStays) {
  TempFolder dir;
  constexpr int writer_count = 8;
  // One slot per writer: -1 not run, 0 found the file there, 1 created it, 2 failed. Each thread
  // writes its own element and the slots are read after the joins, so no lock is needed.
  std::vector<int> outcome(writer_count, -1);
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < writer_count; ++i) {
    // i is copied because the loop changes it while the thread runs; what is taken by reference
    // outlives the threads, which are joined below.
    writers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto created = create_file_if_absent(dir / "target", "writer-" + std::to_string(i));
      outcome[static_cast<std::size_t>(i)] = created ? (*created ? 1 : 0) : 2;
    });
  }
  // Threads started early spin until this point, so the calls overlap instead of following the
  // order of creation.
  go = true;
  for (auto& t : writers) t.join();

  int winner = -1;
  for (int i = 0; i < writer_count; ++i) {
    ASSERT_NE(outcome[static_cast<std::size_t>(i)], 2) << "writer " << i << " failed";
    if (outcome[static_cast<std::size_t>(i)] == 1) {
      EXPECT_EQ(winner, -1) << "two writers created the file";
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(read_file(dir / "target"), "writer-" + std::to_string(winner));
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"target"}));
}

}  // namespace
}  // namespace tessarin::fs
