#pragma once
// How the docs store's connection waits for a lock that another connection
// holds (another program with the file open in a write transaction): as
// SQLite's own busy timeout does, retrying with short sleeps up to a limit,
// but counted, so that a caller can tell its work met a held store, and with
// a way to stop waiting, which a stop that must end takes: from then on
// every wait of the connection, the one under way too, gives up at its next
// retry and its statement fails with SQLite's "database is locked". A
// thread may also bound its own waits by a deadline (`Until`), for work
// that holds something others wait on meanwhile, or that must be answered
// by then; the docs store's calls on that thread also wait for its
// connection only so long. The deadline is real time (the base's system
// clock), not a simulated clock: it bounds SQLite's own sleeps, which no
// simulated clock moves.
//
// Must outlive the connection it is installed on. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/runtime/clock.hpp"

struct sqlite3;

namespace tessarin::sync {

class LockWait {
public:
  explicit LockWait(std::chrono::milliseconds limit) : limit_(limit) {}
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;

  // Makes `db` wait through this object, in place of its busy timeout.
  void install(sqlite3* db);
  // How many statements found the store held so far.
  std::uint64_t waits() const noexcept { return waits_.load(std::memory_order_acquire); }
  void stop_waiting() noexcept { stopped_.store(true, std::memory_order_release); }
  // Whether a statement waited for a held lock within the last `span`
  // (a wait retries at least every tenth of a second).
  bool waited_within(rt::Duration span) const;

  // While it lives, no wait of this thread's statements goes past `until`
  // (a shorter limit than the object's own wins).
  class Until {
  public:
    explicit Until(rt::Instant until);
    ~Until();
    Until(const Until&) = delete;
    Until& operator=(const Until&) = delete;

  private:
    std::optional<rt::Instant> outer_;
  };
  // The deadline of this thread's waits, if an `Until` lives.
  static std::optional<rt::Instant> thread_deadline() noexcept;

private:
  static int on_busy(void* self, int retries);

  std::chrono::milliseconds limit_;
  std::atomic<std::uint64_t> waits_{0};
  std::atomic<bool> stopped_{false};
  // When a wait last retried, as the system clock's count.
  std::atomic<rt::Duration::rep> last_wait_{0};
};

}  // namespace tessarin::sync
