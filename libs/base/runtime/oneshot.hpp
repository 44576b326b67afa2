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
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
    }
    finish();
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
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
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
    co_await detail::park(state, [s = state.get()] { return s->sender_gone; });
    co_return try_recv();
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

private:
  void drop() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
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
