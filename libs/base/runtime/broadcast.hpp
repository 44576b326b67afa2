// Broadcast channels: every receiver sees every message sent after it
// subscribed.
//
// The channel keeps the last `capacity` messages. A receiver that falls
// further behind gets Lagged{missed} once and then continues from the oldest
// message still kept. When the last sender is gone, receivers get Closed
// after the kept messages. Senders and receivers are copyable handles (a
// receiver copy has its own position), safe to use from any thread; recv()
// can be cut short by an abort or a token. T must be copyable.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <memory>
#include <utility>
#include <variant>

#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState : WaitSite {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> kept;            // under mutex; kept.front() has sequence number `first`
  std::uint64_t first = 0;       // under mutex
  std::size_t senders = 1;       // under mutex

  std::uint64_t end() const { return first + kept.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->end();
  }

  // The next message, Lagged when messages were lost to this receiver, or
  // Closed when the senders are gone and everything kept was received.
  Awaitable<BroadcastItem<T>> recv() {
    auto state = state_;
    for (;;) {
      if (auto item = try_recv()) co_return std::move(*item);
      const auto next = next_;
      co_await detail::park(state, [s = state.get(), next] { return s->end() != next || s->senders == 0; });
    }
  }

  // The next item if one is available now (a message, Lagged or Closed).
  std::optional<BroadcastItem<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (next_ < s.first) {
      Lagged lagged{s.first - next_};
      next_ = s.first;
      return BroadcastItem<T>(lagged);
    }
    if (next_ < s.end()) return BroadcastItem<T>(std::in_place_index<0>, s.kept[next_++ - s.first]);
    if (s.senders == 0) return BroadcastItem<T>(Closed{});
    return std::nullopt;
  }

  // For select: recv() would not wait.
  bool ready_now() const {
    std::lock_guard lock(state_->mutex);
    return next_ != state_->end() || state_->senders == 0;
  }
  Awaitable<void> wait_ready() const {
    auto state = state_;
    const auto next = next_;
    co_await detail::park_or_cancelled(state, [s = state.get(), next] { return s->end() != next || s->senders == 0; });
  }

private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
public:
  // Keeps the last `capacity` messages (at least 1).
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender& other) {
    BroadcastSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  // A moved-from sender may only be destroyed or assigned to.
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all_locked();
  }

  void send(T message) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    s.kept.push_back(std::move(message));
    if (s.kept.size() > s.capacity) {
      s.kept.pop_front();
      ++s.first;
    }
    s.wake_all_locked();
  }

  // A receiver of the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace tessarin::rt
