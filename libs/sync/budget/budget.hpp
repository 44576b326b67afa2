// The process-wide admission budget for sync traffic: how many chat room
// sockets are open (32) and being dialled (4, started at least 50 ms apart),
// how many chat HTTP transfers run (8, heavy ones also holding one of 6 bulk
// permits), and how many callers may wait inside admission at once (128).
// Running out of file descriptors pauses admission for 2 seconds.
//
// Safe for concurrent use from any task: the pools are FIFO async
// semaphores, the pause and the next dial slot each sit behind a short lock
// never held across a wait. `Budget::instance()` is the process's one
// budget (system clock); tests build their own on a simulated clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/semaphore.hpp"

namespace tessarin::sync {

enum class Pool { sockets, dials, http };

// The permits of one admission; dropping it gives every one back.
struct Admission {
  rt::Permit pool;
  rt::Permit bulk;
};

struct BudgetStats {
  std::uint64_t sockets = 0;
  std::uint64_t socket_limit = 0;
  std::uint64_t dials = 0;
  std::uint64_t dial_limit = 0;
  std::uint64_t http = 0;
  std::uint64_t http_limit = 0;
  std::uint64_t waiting = 0;
  std::uint64_t socket_waiting = 0;
  bool resource_paused = false;
  friend bool operator==(const BudgetStats&, const BudgetStats&) = default;
};
TESSARIN_JSON_RECORD(BudgetStats, "BudgetStats",
  (sockets, "sockets", required),
  (socket_limit, "socketLimit", required),
  (dials, "dials", required),
  (dial_limit, "dialLimit", required),
  (http, "http", required),
  (http_limit, "httpLimit", required),
  (waiting, "waiting", required),
  (socket_waiting, "socketWaiting", required),
  (resource_paused, "resourcePaused", required));

class Budget {
public:
  static constexpr std::uint64_t socket_limit = 32;
  static constexpr std::uint64_t dial_limit = 4;
  static constexpr std::uint64_t http_limit = 8;
  static constexpr std::uint64_t bulk_limit = 6;
  static constexpr std::uint64_t waiting_limit = 128;
  static constexpr rt::Duration fd_pause = std::chrono::seconds(2);
  static constexpr rt::Duration dial_spacing = std::chrono::milliseconds(50);

  explicit Budget(const rt::Clock& clock);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // The process's budget, created on first use and never freed. It runs on
  // the real clock: it bounds the sockets and descriptors of the whole
  // process, shared by every engine and link in it, so no one owner's clock
  // is its clock.
  static Budget& instance();

  // The permits of `pool` (and a bulk permit when `bulk`), or at once the
  // unavailable error "sync admission queue full" when 128 callers are
  // already inside. Steps in one order for everyone: waiting room, bulk,
  // pool, pause. Giving up (an abort) releases what was taken.
  rt::Awaitable<Result<Admission>> admit(Pool pool, bool bulk = false);

  // Starts a 2-second pause when the error came from EMFILE or ENFILE.
  void pause_if_fd_exhausted(const Error& error);

  // Waits for the next chat room dial slot (each at least 50 ms after the
  // one before, across the process), then out any pause.
  rt::Awaitable<void> take_dial_slot();

  // Callers inside socket admission (the connect counts itself).
  void socket_waiter_entered() { socket_waiters_.fetch_add(1); }
  void socket_waiter_left() { socket_waiters_.fetch_sub(1); }

  BudgetStats stats() const;
  const rt::Clock& clock() const { return clock_; }

private:
  rt::AsyncSemaphore& pool_of(Pool pool);
  rt::Awaitable<void> wait_out_pause();

  const rt::Clock& clock_;
  rt::AsyncSemaphore sockets_{socket_limit};
  rt::AsyncSemaphore dials_{dial_limit};
  rt::AsyncSemaphore http_{http_limit};
  rt::AsyncSemaphore bulk_{bulk_limit};
  rt::AsyncSemaphore waiting_{waiting_limit};
  mutable std::mutex pause_mutex_;
  std::optional<rt::Instant> pause_until_;
  std::mutex dial_mutex_;
  std::optional<rt::Instant> next_dial_;
  std::atomic<std::uint64_t> socket_waiters_{0};
};

}  // namespace tessarin::sync
