/*
 * Admits callers by taking semaphore permits in turn and handing back those they must keep. The
 * place in the waiting room lasts only while admit() runs. The descriptor pause and the next dial
 * are time points, each behind its own mutex, and a pause is never cleared, only compared with the
 * clock.
 */
#include "sync/budget/budget.hpp"

#include <cerrno>

#include "base/log/log.hpp"
#include "sync/sync_error.hpp"

namespace tessarin::sync {

constexpr std::string_view log_target = "tessarin_sync::budget";

namespace {

// The numbers count only in the generic and system categories, since another category may give the
// same values to unrelated errors.
bool is_fd_exhaustion(std::error_code code) {
  if (!code) return false;
  const bool os_category = code.category() == std::generic_category() || code.category() == std::system_category();
  return os_category && (code.value() == EMFILE || code.value() == ENFILE);
}

}  // namespace

Budget::Budget(const rt::Clock& clock) : clock_(clock) {}

Budget& Budget::instance() {
  static Budget* budget = new Budget(rt::system_clock());
  return *budget;
}

rt::AsyncSemaphore& Budget::pool_of(Pool pool) {
  switch (pool) {
    case Pool::sockets: return sockets_;
    case Pool::dials: return dials_;
    case Pool::http: return http_;
  }
  return http_;
}

rt::Awaitable<Result<Admission>> Budget::admit(Pool pool, bool bulk) {
  auto waiting = waiting_.try_acquire();
  if (!waiting) co_return fail(unavailable_error("sync admission queue full"));
  Admission admission;
  // Bulk comes before the pool, so a caller queued for a bulk permit does not sit on a pool permit
  // meanwhile.
  if (bulk) admission.bulk = co_await bulk_.acquire();
  admission.pool = co_await pool_of(pool).acquire();
  co_await wait_out_pause();
  co_return admission;
}

rt::Awaitable<void> Budget::wait_out_pause() {
  // Looks again after each sleep, because another failure may have moved the pause further out.
  for (;;) {
    std::optional<rt::Instant> until;
    {
      std::lock_guard lock(pause_mutex_);
      until = pause_until_;
    }
    if (!until || clock_.now() >= *until) co_return;
    co_await clock_.sleep_until(*until);
  }
}

void Budget::pause_if_fd_exhausted(const Error& error) {
  if (!is_fd_exhaustion(error.code())) return;
  {
    std::lock_guard lock(pause_mutex_);
    pause_until_ = clock_.now() + fd_pause;
  }
  LOG_WARN(log_target, "sync admission paused: process file descriptors exhausted");
}

rt::Awaitable<void> Budget::take_dial_slot() {
  rt::Instant start;
  {
    std::lock_guard lock(dial_mutex_);
    const auto now = clock_.now();
    // The slot is reserved before sleeping: three callers at 0 ms get 0, 50 and 100 ms.
    start = next_dial_ && *next_dial_ > now ? *next_dial_ : now;
    next_dial_ = start + dial_spacing;
  }
  if (clock_.now() < start) co_await clock_.sleep_until(start);
  co_await wait_out_pause();
}

BudgetStats Budget::stats() const {
  BudgetStats s;
  s.socket_limit = socket_limit;
  s.dial_limit = dial_limit;
  s.http_limit = http_limit;
  // Each figure is read on its own, so under load they need not describe one moment.
  s.sockets = socket_limit - sockets_.available();
  s.dials = dial_limit - dials_.available();
  s.http = http_limit - http_.available();
  s.waiting = waiting_limit - waiting_.available();
  s.socket_waiting = socket_waiters_.load();
  std::lock_guard lock(pause_mutex_);
  s.resource_paused = pause_until_ && clock_.now() < *pause_until_;
  return s;
}

}  // namespace tessarin::sync
