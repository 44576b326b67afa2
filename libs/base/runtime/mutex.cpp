#include "base/runtime/mutex.hpp"

#include "base/runtime/detail/wait_site.hpp"

namespace tessarin::rt {

struct AsyncMutex::State : detail::WaitSite {
  bool locked = false;  // under mutex
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

Awaitable<LockGuard> AsyncMutex::lock() {
  auto state = state_;
  // Ownership is handed straight to the first waiter on unlock, so the
  // lock is only ever taken here when it is free and nobody queues.
  co_await detail::park(state, [s = state.get()] {
    if (s->locked) return false;
    s->locked = true;
    return true;
  });
  co_return LockGuard(std::move(state));
}

std::optional<LockGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return LockGuard(state_);
}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LockGuard::unlock() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->wake_one_locked()) state_->locked = false;
  }
  state_.reset();
}

}  // namespace tessarin::rt
