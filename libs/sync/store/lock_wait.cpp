/*
 * Serves as SQLite's busy callback, sleeping by a fixed table between retries until the object's
 * limit, the calling thread's deadline or a stop ends the wait, while atomics let other threads
 * follow or stop it.
 */
#include "sync/store/lock_wait.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace tessarin::sync {

namespace {
// SQLite's own sleeps between retries (milliseconds), the last one repeated.
constexpr std::array<int, 12> retry_sleeps{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// The time slept before retry `retries` (0 for the first).
std::int64_t slept_before(int retries) {
  std::int64_t total = 0;
  // Past the table each retry adds 100; three retries give 1 + 2 + 5 = 8.
  for (int i = 0; i < retries; ++i)
    total += retry_sleeps[std::min<std::size_t>(static_cast<std::size_t>(i), retry_sleeps.size() - 1)];
  return total;
}

// The deadline of this thread's waits (LockWait::Until).
thread_local std::optional<rt::Instant> thread_until;
}  // namespace

// The destructor restores the outer deadline, so nested instances must end in reverse order, on
// the thread that made them.
LockWait::Until::Until(rt::Instant until) : outer_(thread_until) {
  thread_until = outer_ ? std::min(*outer_, until) : until;
}

LockWait::Until::~Until() { thread_until = outer_; }

std::optional<rt::Instant> LockWait::thread_deadline() noexcept { return thread_until; }

bool LockWait::waited_within(rt::Duration span) const {
  const auto last = last_wait_.load(std::memory_order_acquire);
  // Zero means no wait has happened yet.
  return last != 0 && rt::system_clock().now().time_since_epoch() - rt::Duration(last) <= span;
}

// A later sqlite3_busy_timeout on `db` would replace this handler.
void LockWait::install(sqlite3* db) { sqlite3_busy_handler(db, &LockWait::on_busy, this); }

int LockWait::on_busy(void* self, int retries) {
  auto& wait = *static_cast<LockWait*>(self);
  if (retries == 0) wait.waits_.fetch_add(1, std::memory_order_acq_rel);
  wait.last_wait_.store(rt::system_clock().now().time_since_epoch().count(), std::memory_order_release);
  if (wait.stopped_.load(std::memory_order_acquire)) return 0;
  std::int64_t left = wait.limit_.count() - slept_before(retries);
  if (thread_until) {
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
        *thread_until - rt::system_clock().now());
    // Under a millisecond left truncates to 0, which gives up.
    left = std::min<std::int64_t>(left, until.count());
  }
  if (left <= 0) return 0;
  const int next = retry_sleeps[std::min<std::size_t>(static_cast<std::size_t>(retries), retry_sleeps.size() - 1)];
  // Trimmed to what is left: with a limit of 10, the fourth sleep is 2, not 10.
  sqlite3_sleep(static_cast<int>(std::min<std::int64_t>(next, left)));
  return 1;
}

}  // namespace tessarin::sync
