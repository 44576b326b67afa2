// Set-once cells: a slot filled once, for services that must reach a service
// created after them.
//
// The first set() wins; later ones are ignored. An empty cell means "not yet
// available". The value never changes once set, so get() hands out a
// pointer that stays valid as long as the cell. Safe to use from any thread;
// wait() can be cut short by an abort or a token.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

template <class T>
class OnceCell {
public:
  OnceCell() : state_(std::make_shared<State>()) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores `value` unless the cell is already set; true when this call set it.
  bool set(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    state_->ready.store(true, std::memory_order_release);
    state_->wake_all_locked();
    return true;
  }

  // The value, or nullptr while the cell is empty.
  const T* get() const noexcept {
    if (!state_->ready.load(std::memory_order_acquire)) return nullptr;
    return &*state_->value;
  }
  bool is_set() const noexcept { return get() != nullptr; }

  // Waits until the cell is set; returns a copy of the value.
  Awaitable<T> wait() const {
    auto state = state_;
    co_await detail::park(state, [s = state.get()] { return s->value.has_value(); });
    co_return *state->value;
  }

private:
  struct State : detail::WaitSite {
    std::optional<T> value;  // written once under mutex, then read-only
    std::atomic<bool> ready{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::rt
