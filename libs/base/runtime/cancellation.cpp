/*
 * A token is a flag and a wait site behind one mutex. Cancelling sets the flag, wakes the waiters
 * and then goes down through the children, each under its own lock. Parents hold children weakly,
 * so a registration keeps no child alive.
 */
#include "base/runtime/cancellation.hpp"

#include <vector>

namespace tessarin::rt {

struct CancellationToken::State : detail::WaitSite {
  bool cancelled = false;                       // under mutex
  std::vector<std::weak_ptr<State>> children;   // under mutex
  // Also under mutex. If a sweep leaves 20 live children, the next one waits until 40 are listed,
  // which spreads its cost over many additions.
  std::size_t prune_at = 8;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
      // Needs no lock on the child, which no other thread can see yet.
      kid->cancelled = true;
    } else {
      // Children that are gone are dropped now and then, so a long-lived
      // parent with short-lived children does not grow without bound.
      if (state_->children.size() >= state_->prune_at) {
        std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
        state_->prune_at = std::max<std::size_t>(8, state_->children.size() * 2);
      }
      state_->children.push_back(kid);
    }
  }
  return CancellationToken(std::move(kid));
}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->wake_all_locked();
    // Taken out so the children are cancelled without holding this lock. None is missed, as
    // child() registers nothing once the flag is set.
    children.swap(state_->children);
  }
  for (auto& weak : children)
    if (auto kid = weak.lock()) CancellationToken(std::move(kid)).cancel();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

Awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  co_await detail::park(state, [s = state.get()] { return s->cancelled; });
}

Awaitable<void> CancellationToken::cancelled_or_dropped() const {
  auto state = state_;
  (void)co_await detail::park_or_cancelled(state, [s = state.get()] { return s->cancelled; });
}

}  // namespace tessarin::rt
