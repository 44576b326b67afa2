// The one multi-threaded async runtime: an Asio io_context run by a set of
// worker threads, plus a separate pool for blocking work.
//
// Everything async in the engine runs as tasks on this runtime (see
// task.hpp; README.md in this folder explains the threading model). The
// Runtime object is owned by the program's entry; services keep only its
// Executor. stop() is safe from any thread; join(), shutdown(), wait() and
// block_on() (task.hpp) block the calling thread and must never be called
// from a task; run_ready() belongs to the one thread that drives a runtime
// without workers. Shutdown: workers stop, tasks still pending are dropped
// without running further, and blocking work already running is waited for.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tessarin::rt {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

struct RuntimeOptions {
  // Threads that run tasks. 0 means none: the caller drives the runtime
  // with run_ready() and block_on(), which makes tests deterministic.
  std::size_t worker_threads = std::max(1u, std::thread::hardware_concurrency());
  // Threads of the blocking pool (run_blocking).
  std::size_t blocking_threads = 16;
};

class Runtime {
public:
  // Starts the worker threads and the blocking pool.
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor tasks are spawned on; valid until the Runtime is destroyed.
  Executor executor() const;

  // Asks the workers to stop after the handler each is running; returns at
  // once. Tasks do not run further.
  void stop();
  // Waits for the workers to end, then for blocking work already running,
  // then drops every pending task (their frames are destroyed). Idempotent.
  void join();
  void shutdown() {
    stop();
    join();
  }

  // Without worker threads: runs every handler that is ready, on the calling
  // thread, until none is; returns how many ran.
  std::size_t run_ready();

  // Blocks the calling thread until `latch` is opened, or the runtime was
  // stopped and none of its workers runs any more; without worker threads
  // it runs handlers meanwhile. Used by block_on (task.hpp).
  void wait(class Latch& latch);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-time gate a plain thread can wait on.
class Latch {
public:
  void open();
  bool is_open() const;
  void wait();
  // False when `timeout` passed with the latch still closed.
  bool wait_for(std::chrono::nanoseconds timeout);

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace tessarin::rt
