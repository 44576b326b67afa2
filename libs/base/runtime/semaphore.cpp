#include "base/runtime/semaphore.hpp"

#include "base/runtime/detail/wait_site.hpp"

namespace tessarin::rt {

struct AsyncSemaphore::State : detail::WaitSite {
  explicit State(std::size_t n) : free(n) {}
  std::size_t free;  // under mutex; never above 0 while anyone waits
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() = default;

Awaitable<Permit> AsyncSemaphore::acquire() {
  auto state = state_;
  // A release hands its permit to the first waiter directly, so a permit is
  // only taken here when one is free and nobody queues.
  co_await detail::park(state, [s = state.get()] {
    if (s->free == 0) return false;
    --s->free;
    return true;
  });
  co_return Permit(std::move(state));
}

std::optional<Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->free == 0) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->wake_one_locked()) ++state_->free;
  }
  state_.reset();
}

}  // namespace tessarin::rt
