// Watch channels: the latest value of some state, with a revision counter.
//
// Every send() replaces the value and bumps the revision; readers wait for a
// revision newer than the one they last saw, so several writes between two
// reads coalesce into one wake with the latest value. The channel closes
// when the last sender is gone. Senders and receivers are copyable handles
// (each receiver copy keeps its own "seen" revision), safe to use from any
// thread; next() can be cut short by an abort or a token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

namespace detail {
template <class T>
struct WatchState : WaitSite {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;                     // under mutex
  std::uint64_t revision = 0;  // under mutex
  std::size_t senders = 1;     // under mutex
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->revision;
  }

  // The current value; marks its revision as seen.
  T get() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->revision;
    return state_->value;
  }

  // Waits for a revision newer than the last seen and returns its value
  // (marking it seen); nullopt when the channel closed with nothing newer.
  Awaitable<std::optional<T>> next() {
    auto state = state_;
    const auto seen = seen_;
    co_await detail::park(state, [s = state.get(), seen] { return s->revision != seen || s->senders == 0; });
    std::lock_guard lock(state->mutex);
    if (state->revision == seen_) co_return std::nullopt;
    seen_ = state->revision;
    co_return state->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->revision != seen_;
  }
  std::uint64_t seen_revision() const noexcept { return seen_; }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // For select: next() would not wait.
  bool ready_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->revision != seen_ || state_->senders == 0;
  }
  Awaitable<void> wait_ready() const {
    auto state = state_;
    const auto seen = seen_;
    co_await detail::park_or_cancelled(state,
                                       [s = state.get(), seen] { return s->revision != seen || s->senders == 0; });
  }

private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender& operator=(const WatchSender& other) {
    WatchSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  // A moved-from sender may only be destroyed or assigned to.
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all_locked();
  }

  // Replaces the value; returns the new revision.
  std::uint64_t send(T value) {
    return modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the channel's lock (keep `change`
  // short and non-blocking); returns the new revision.
  template <class F>
  std::uint64_t modify(F&& change) {
    std::lock_guard lock(state_->mutex);
    change(state_->value);
    ++state_->revision;
    state_->wake_all_locked();
    return state_->revision;
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t revision() const {
    std::lock_guard lock(state_->mutex);
    return state_->revision;
  }
  // A receiver that has seen the current revision.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace tessarin::rt
