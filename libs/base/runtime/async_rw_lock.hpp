// An async read/write lock: many readers or one writer, waited for without
// blocking a thread.
//
// Waiters are served in the order they asked: a reader that asks while a
// writer waits queues behind that writer (writers are never starved), and a
// writer's release lets in the whole run of readers queued at the front.
// read() and write() return guards that release the lock when they go away.
// Safe to use from any thread; a wait that is cut short by an abort or a
// token leaves the queue without taking the lock, and the waiters it held up
// go ahead. Never hold it across a blocking call.
#pragma once

#include <memory>
#include <optional>

#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

class ReadGuard;
class WriteGuard;

class AsyncRwLock {
public:
  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access: waits while a writer holds the lock or is queued.
  Awaitable<ReadGuard> read();
  // Exclusive access: waits for every holder and every earlier waiter.
  Awaitable<WriteGuard> write();
  // The guard if it can be had now without jumping the queue.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  struct State;

private:
  std::shared_ptr<State> state_;
};

class [[nodiscard]] ReadGuard {
public:
  ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }

  // Releases early; the guard is then empty.
  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }

private:
  friend class AsyncRwLock;
  explicit ReadGuard(std::shared_ptr<AsyncRwLock::State> state) : state_(std::move(state)) {}
  std::shared_ptr<AsyncRwLock::State> state_;
};

class [[nodiscard]] WriteGuard {
public:
  WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }

  // Releases early; the guard is then empty.
  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }

private:
  friend class AsyncRwLock;
  explicit WriteGuard(std::shared_ptr<AsyncRwLock::State> state) : state_(std::move(state)) {}
  std::shared_ptr<AsyncRwLock::State> state_;
};

}  // namespace tessarin::rt
