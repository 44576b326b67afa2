#include "base/runtime/async_rw_lock.hpp"

#include <boost/asio/error.hpp>

#include "base/runtime/detail/wait_site.hpp"

namespace tessarin::rt {

namespace {
// The waiter's key says which side it asked for.
constexpr std::int64_t read_mode = 0;
constexpr std::int64_t write_mode = 1;
}  // namespace

struct AsyncRwLock::State : detail::WaitSite {
  std::size_t readers = 0;  // under mutex
  bool writer = false;      // under mutex

  // Under mutex: takes the side now if nobody holds it against us and nobody
  // queues ahead (no barging past a waiting writer).
  bool take_now_locked(std::int64_t side) {
    if (writer || !waiters.empty()) return false;
    if (side == read_mode) {
      ++readers;
      return true;
    }
    if (readers != 0) return false;
    writer = true;
    return true;
  }

  // Under mutex: hands the lock to the front of the queue: one writer, or
  // every reader up to the first writer. Ownership is handed over before the
  // wake, so a newcomer cannot slip in between.
  void grant_locked() {
    while (detail::Waiter* w = waiters.front()) {
      if (writer) return;
      if (w->key == write_mode) {
        if (readers != 0) return;
        writer = true;
        wake_locked(w);
        return;
      }
      ++readers;
      wake_locked(w);
    }
  }
};

namespace {

// Unlike a plain wait, a waiter that leaves may have been the one holding up
// those behind it (a writer queued ahead of readers), so its leaving hands
// the lock on.
struct CancelRwWaiter {
  std::shared_ptr<AsyncRwLock::State> state;
  detail::Waiter* waiter;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    std::lock_guard lock(state->mutex);
    if (!waiter->queued) return;
    state->wake_locked(waiter, boost::asio::error::operation_aborted);
    state->grant_locked();
  }
};

// Parks until the lock is handed to us on `side`; throws operation_aborted
// when cut short.
Awaitable<void> wait_for(std::shared_ptr<AsyncRwLock::State> state, std::int64_t side) {
  co_await detail::park<CancelRwWaiter>(state, [s = state.get(), side] { return s->take_now_locked(side); }, side);
}

}  // namespace

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

Awaitable<ReadGuard> AsyncRwLock::read() {
  auto state = state_;
  co_await wait_for(state, read_mode);
  co_return ReadGuard(std::move(state));
}

Awaitable<WriteGuard> AsyncRwLock::write() {
  auto state = state_;
  co_await wait_for(state, write_mode);
  co_return WriteGuard(std::move(state));
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  if (!state_->take_now_locked(read_mode)) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!state_->take_now_locked(write_mode)) return std::nullopt;
  return WriteGuard(state_);
}

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReadGuard::unlock() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->readers == 0) state_->grant_locked();
  }
  state_.reset();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void WriteGuard::unlock() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->writer = false;
    state_->grant_locked();
  }
  state_.reset();
}

}  // namespace tessarin::rt
