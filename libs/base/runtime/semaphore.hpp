// An async counting semaphore: tasks wait for a permit without blocking a
// thread and get one in the order they asked (FIFO; a released permit goes
// straight to the first waiter, so nobody barges past the queue).
//
// acquire() returns a Permit that gives its permit back when it goes away.
// Safe to use from any thread; an acquire() cut short by an abort or a token
// leaves the queue without taking a permit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

class Permit;

class AsyncSemaphore {
public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  Awaitable<Permit> acquire();
  // A permit if one is free now (and nobody is queued for one).
  std::optional<Permit> try_acquire();
  // Permits free at this moment.
  std::size_t available() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

class [[nodiscard]] Permit {
public:
  Permit() = default;
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back early; the handle is then empty.
  void release();
  bool held() const noexcept { return state_ != nullptr; }

private:
  friend class AsyncSemaphore;
  explicit Permit(std::shared_ptr<AsyncSemaphore::State> state) : state_(std::move(state)) {}
  std::shared_ptr<AsyncSemaphore::State> state_;
};

}  // namespace tessarin::rt
