// One-shot replies: one value from one sender to one receiver.
//
// A sender dropped without sending closes the reply: the receiver gets
// nullopt. Both ends are move-only handles, safe to use from different
// threads; recv() can be cut short by an abort or a token.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/recycling_allocator.hpp>

#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

namespace detail {
template <class T>
struct OneshotState : WaitSite {
  std::optional<T> value;      // under mutex
  bool sender_gone = false;    // under mutex
  bool receiver_gone = false;  // under mutex
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Delivers `value` and uses up this sender. False (value dropped) when the
  // receiver is gone or this sender was already used.
  bool send(T value) {
    if (!state_) return false;
    bool delivered = false;
    {
      // The value and the end under one lock: the receiver wakes to both.
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_gone = true;
      state_->wake_all_locked();
    }
    state_.reset();
    return delivered;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

private:
  void finish() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->wake_all_locked();
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&& other) noexcept
      : state_(std::move(other.state_)), settled_(std::exchange(other.settled_, false)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      settled_ = std::exchange(other.settled_, false);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, waiting for it; nullopt when the sender was dropped without
  // sending (or the value was already taken).
  Awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    std::optional<std::optional<T>> ready;
    {
      // A value already here is taken under the lock that finds it.
      std::lock_guard lock(state->mutex);
      if (state->sender_gone) {
        settled_ = true;
        ready.emplace(std::exchange(state->value, std::nullopt));
      }
    }
    if (ready) co_return std::move(*ready);
    // Parked from this frame rather than from a nested one: a reply is
    // mostly awaited before it comes, so the wait is the common path.
    co_await detail::initiate_park<detail::CancelWaiter>(boost::asio::use_awaitable, state,
                                                         [s = state.get()] { return s->sender_gone; }, 0);
    co_return try_recv();
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    // Once the sender is gone nothing else touches the state: dropping this
    // receiver needs no lock then.
    settled_ = state_->sender_gone;
    return std::exchange(state_->value, std::nullopt);
  }

private:
  void drop() {
    if (!state_) return;
    if (settled_) {
      state_.reset();
      return;
    }
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
  bool settled_ = false;  // the sender was seen gone
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
  // One per request and reply: from Asio's per-thread block cache.
  auto state = std::allocate_shared<detail::OneshotState<T>>(
      boost::asio::recycling_allocator<detail::OneshotState<T>>());
  return Oneshot<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tessarin::rt
