/*
 * Checks the lock that keeps a data folder to one engine, first by direct acquire calls and then
 * through the coroutine that retries on a simulated clock. The holder's pid is stored as text in
 * engine.lock, and a refused taker builds its message from that text. The file itself outlives the
 * lock, so its presence says nothing about whether an engine is running.
 */
#include "engine/lifetime/engine_lock.hpp"

#include <unistd.h>

#include "support.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// With no waiting inside acquire, the waits in the retry tests come from the simulated clock
// alone.
constexpr LockAttempts no_retries{0, 0ms};

// The pid is passed as text because a holder without a readable one is reported as "unknown".
std::string held_message(const std::filesystem::path& dir, const std::string& pid) {
  return "another tessarin engine is already running on " + dir.string() + " (pid " + pid +
         "); stop it or use a different data dir (TESSARIN_DATA_DIR)";
}

// Both takers run in this process, so the lock must also refuse a second acquire from the same
// pid.
TEST(EngineLock, HolderWritesItsPidAndASecondTakerNamesIt) {
  TempDir dir;
  auto first = EngineLock::acquire(dir.path(), no_retries);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing::read_text(dir.path() / "engine.lock"), std::to_string(::getpid()));
  EXPECT_EQ(testing::mode_of(dir.path() / "engine.lock"), 0600u);

  auto second = EngineLock::acquire(dir.path(), no_retries);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), held_message(dir.path(), std::to_string(::getpid())));

  // Released: the file stays with the old pid and the next taker gets it.
  first->release();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "engine.lock"));
  EXPECT_TRUE(EngineLock::acquire(dir.path(), no_retries));
}

TEST(EngineLock, StaleFileIsOverwrittenAndUnreadablePidIsUnknown) {
  TempDir dir;
  // Longer than a pid, so leftovers would show: 1234 written over it without truncating would read
  // "123499999 and more".
  testing::write_text(dir.path() / "engine.lock", "999999999 and more");
  auto lock = EngineLock::acquire(dir.path(), no_retries);
  ASSERT_TRUE(lock);
  EXPECT_EQ(testing::read_text(dir.path() / "engine.lock"), std::to_string(::getpid()));
  // A holder that has not written its pid yet.
  ASSERT_EQ(::truncate((dir.path() / "engine.lock").c_str(), 0), 0);
  // Emptying the file does not free the lock, which the first taker still holds.
  auto other = EngineLock::acquire(dir.path(), no_retries);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), held_message(dir.path(), "unknown"));
}

struct LockRetry : testing::SimulatedRuntime {};

TEST_F(LockRetry, GivesUpAfterSixtySecondsWithTheHolderMessage) {
  TempDir dir;
  auto holder = EngineLock::acquire(dir.path(), no_retries);
  ASSERT_TRUE(holder);
  auto task = start([&]() -> rt::Awaitable<Result<EngineLock>> {
    co_return co_await acquire_engine_lock_with_retry(dir.path(), clock, no_retries);
  });
  // Still waiting at 59 s and done by 61 s, which brackets the sixty-second limit.
  clock.advance(59s);
  EXPECT_FALSE(task.is_finished());
  clock.advance(2s);
  ASSERT_TRUE(task.is_finished());
  auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), held_message(dir.path(), std::to_string(::getpid())));
}

TEST_F(LockRetry, TakesTheLockOnceTheFirstEngineStops) {
  TempDir dir;
  auto holder = EngineLock::acquire(dir.path(), no_retries);
  ASSERT_TRUE(holder);
  auto task = start([&]() -> rt::Awaitable<Result<EngineLock>> {
    co_return co_await acquire_engine_lock_with_retry(dir.path(), clock, no_retries);
  });
  clock.advance(30s);
  EXPECT_FALSE(task.is_finished());
  holder->release();
  // The release is noticed at a retry, so one must fall within these 250 ms.
  clock.advance(250ms);
  ASSERT_TRUE(task.is_finished());
  auto result = finish(task);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->held());
}

// Only a lock another engine holds is waited for: a folder where the lock
// file cannot be opened (here a folder stands in its place) fails at once,
// naming the folder, the file and what to do.
TEST_F(LockRetry, AFolderWhereTheLockCannotBeOpenedFailsAtOnce) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "engine.lock");
  auto task = start([&]() -> rt::Awaitable<Result<EngineLock>> {
    co_return co_await acquire_engine_lock_with_retry(dir.path(), clock, no_retries);
  });
  // The clock has not been advanced, so the failure cannot have come after a timed wait.
  ASSERT_TRUE(task.is_finished());
  auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "io: the data folder " + dir.path().string() +
                                          " cannot be used: Is a directory (os error 21) (writing " +
                                          (dir.path() / "engine.lock").string() +
                                          "); make it writable, free space on its disk, or choose another data "
                                          "folder with TESSARIN_DATA_DIR");
}

}  // namespace
}  // namespace tessarin::engine
