// An async mutex: tasks wait for it without blocking a thread, and get it in
// the order they asked (FIFO; no barging).
//
// lock() returns a LockGuard that releases the mutex when it goes away.
// Safe to use from any thread; a lock() that is cut short by an abort or a
// token leaves the queue without taking the mutex. Never hold it across a
// blocking call.
#pragma once

#include <memory>
#include <optional>

#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

class LockGuard;

class AsyncMutex {
public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Awaitable<LockGuard> lock();
  // The guard if the mutex is free now (and nobody is queued for it).
  std::optional<LockGuard> try_lock();

  struct State;

private:
  std::shared_ptr<State> state_;
};

class [[nodiscard]] LockGuard {
public:
  LockGuard(LockGuard&& other) noexcept : state_(std::move(other.state_)) {}
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { unlock(); }

  // Releases early; the guard is then empty.
  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }

private:
  friend class AsyncMutex;
  explicit LockGuard(std::shared_ptr<AsyncMutex::State> state) : state_(std::move(state)) {}
  std::shared_ptr<AsyncMutex::State> state_;
};

}  // namespace tessarin::rt
