// Folder locks: a folder held exclusively keeps out the saves of every
// file below it, and only those; a hold waits for the saves under way.
#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/files/folder_locks.hpp"

namespace tessarin::engine::files {
namespace {

struct FolderLocksTest : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0}};
  FolderLocks locks;

  // Whether a save of `file` gets its holds now (it keeps them until the
  // returned handle's task is joined).
  bool save_goes_ahead(std::string file) {
    auto got = std::make_shared<bool>(false);
    auto task = rt::spawn(runtime.executor(), [this, got, file]() -> rt::Awaitable<void> {
      auto held = co_await locks.share_above(file);
      *got = true;
    });
    runtime.run_ready();
    waiting_.push_back(std::move(task));
    return *got;
  }

  std::vector<rt::JoinHandle<void>> waiting_;
};

TEST_F(FolderLocksTest, AHeldFolderKeepsOutTheSavesBelowItOnly) {
  auto hold = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<rt::WriteGuard> { co_return co_await locks.hold("/w/repo/"); });
  runtime.run_ready();
  auto guard = rt::block_on(runtime, hold.join());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(save_goes_ahead("/w/repo/a.txt"));
  EXPECT_FALSE(save_goes_ahead("/w/repo/src/deep/b.txt"));
  EXPECT_TRUE(save_goes_ahead("/w/repository/a.txt"));
  EXPECT_TRUE(save_goes_ahead("/w/a.txt"));
  EXPECT_TRUE(save_goes_ahead("/w/other/repo/a.txt"));
  guard->unlock();
  runtime.run_ready();
  for (auto& task : waiting_) EXPECT_TRUE(rt::block_on(runtime, task.join()));
}

TEST_F(FolderLocksTest, AHoldWaitsForTheSavesUnderWay) {
  auto save = rt::block_on(runtime, locks.share_above("/w/repo/src/a.txt"));
  ASSERT_TRUE(save);
  bool held = false;
  auto hold = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<void> {
    auto guard = co_await locks.hold("/w/repo");
    held = true;
  });
  runtime.run_ready();
  EXPECT_FALSE(held);
  // A save that comes after the hold asked waits behind it.
  EXPECT_FALSE(save_goes_ahead("/w/repo/b.txt"));
  save->clear();
  runtime.run_ready();
  EXPECT_TRUE(held);
  EXPECT_TRUE(rt::block_on(runtime, hold.join()));
  for (auto& task : waiting_) EXPECT_TRUE(rt::block_on(runtime, task.join()));
}

}  // namespace
}  // namespace tessarin::engine::files
