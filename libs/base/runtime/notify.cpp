#include "base/runtime/notify.hpp"

#include "base/runtime/detail/wait_site.hpp"

namespace tessarin::rt {

struct Notify::State : detail::WaitSite {
  bool permit = false;  // under mutex
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  // A woken waiter owns the notification: it is handed over, not stored.
  if (!state_->wake_one_locked()) state_->permit = true;
}

Awaitable<void> Notify::notified() {
  auto state = state_;
  co_await detail::park(state, [s = state.get()] { return std::exchange(s->permit, false); });
}

bool Notify::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

bool Notify::ready_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->permit;
}

Awaitable<void> Notify::wait_ready() const {
  // A notify handed to this waiter must not be used up by it: it is stored
  // back as the permit, for the select's owner to take.
  auto state = state_;
  bool already = false;
  const bool woken =
      co_await detail::park_or_cancelled(state, [s = state.get(), &already] { return already = s->permit; });
  if (already || !woken) co_return;
  std::lock_guard lock(state->mutex);
  state->permit = true;
}

}  // namespace tessarin::rt
