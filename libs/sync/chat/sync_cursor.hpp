// A chat's room cursor, shared by every sink of the chat: the highest room
// sequence whose row the local document holds. The sinks move it; the
// owner (the chat's snapshot writer) hears every change through the
// listener and stores it with the next snapshot.
//
// Lock-free: the value moves by swap or compare-and-swap, a change notice
// is a counter bump, a flag store and the listener's call (which must
// return at once). Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tessarin::sync {

class SyncCursor {
public:
  enum class Change { rows, verified, replaced };
  using Listener = std::function<void(std::uint64_t value, Change change)>;

  SyncCursor(std::uint64_t start, bool verified_at_load) : value_(start), verified_at_load_(verified_at_load) {}

  std::uint64_t value() const noexcept { return value_.load(std::memory_order_acquire); }
  // One more for every change notice.
  std::uint64_t revision() const noexcept { return revision_.load(std::memory_order_acquire); }
  bool verified_at_load() const noexcept { return verified_at_load_; }
  // Takes and clears the flag a verified notice sets.
  bool take_verified() noexcept { return verified_.exchange(false, std::memory_order_acq_rel); }

  void set_listener(Listener listener) {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
  }

  // Swaps the value; a verified notice only when it changed.
  void set(std::uint64_t value) {
    if (value_.exchange(value, std::memory_order_acq_rel) != value) notify(value, Change::replaced);
  }
  // Keeps the larger value; rows send a plain notice, the others a
  // verified one even when the value stayed.
  void raise(std::uint64_t value, bool verified) {
    auto current = value_.load(std::memory_order_acquire);
    while (current < value && !value_.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
    }
    notify(std::max(current, value), verified ? Change::verified : Change::rows);
  }

private:
  void notify(std::uint64_t value, Change change) {
    revision_.fetch_add(1, std::memory_order_acq_rel);
    if (change != Change::rows) verified_.store(true, std::memory_order_release);
    std::lock_guard lock(listener_mu_);
    if (listener_) listener_(value, change);
  }

  std::atomic<std::uint64_t> value_;
  std::atomic<std::uint64_t> revision_{0};
  const bool verified_at_load_;
  std::atomic<bool> verified_{false};
  std::mutex listener_mu_;
  Listener listener_;  // under listener_mu_
};

}  // namespace tessarin::sync
