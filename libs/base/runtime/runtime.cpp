#include "base/runtime/runtime.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/detail/blocking_pool.hpp"
#include "base/runtime/detail/wait_site.hpp"

namespace tessarin::rt {

namespace {

// io_context hides shutdown(), which drops every pending handler; the
// runtime needs it to drop pending tasks while its executors stay valid.
class RuntimeContext : public boost::asio::io_context {
public:
  using io_context::io_context;
  using boost::asio::execution_context::shutdown;
};

}  // namespace

struct Runtime::Impl {
  RuntimeContext io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
  // Workers still running, and the latches block_on waits on: the last
  // worker to end opens them, so a wait ends when the runtime stops without
  // ever polling for it.
  std::mutex waiters_mutex;
  std::size_t running_workers = 0;
  std::vector<Latch*> waiters;
  std::mutex join_mutex;
  bool joined = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  boost::asio::make_service<detail::BlockingPool>(impl_->io, options.blocking_threads);
  impl_->running_workers = options.worker_threads;
  for (std::size_t i = 0; i < options.worker_threads; ++i)
    impl_->workers.emplace_back([impl = impl_.get()] {
      impl->io.run();
      std::lock_guard lock(impl->waiters_mutex);
      if (--impl->running_workers == 0)
        for (Latch* latch : impl->waiters) latch->open();
    });
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->io.get_executor(); }

void Runtime::stop() { impl_->io.stop(); }

void Runtime::join() {
  std::lock_guard lock(impl_->join_mutex);
  if (impl_->joined) return;
  impl_->joined = true;
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  boost::asio::use_service<detail::BlockingPool>(impl_->io).stop_and_join();
  impl_->work.reset();
  // Tasks parked in the toolkit's primitives are not in Asio's queues; they
  // are dropped first, while wakes from other threads may still hand them
  // to the executors, which must not happen while those shut down.
  detail::drop_parked(static_cast<boost::asio::execution_context*>(&impl_->io));
  impl_->io.shutdown();
}

std::size_t Runtime::run_ready() {
  std::size_t n = 0;
  while (std::size_t ran = impl_->io.poll()) n += ran;
  return n;
}

void Runtime::wait(Latch& latch) {
  if (impl_->workers.empty()) {
    while (!latch.is_open() && !impl_->io.stopped()) impl_->io.run_one();
    return;
  }
  // Also gives up once the runtime was stopped and no worker runs any more
  // (the awaited task will not end then), instead of waiting forever.
  {
    std::lock_guard lock(impl_->waiters_mutex);
    if (impl_->running_workers == 0) return;
    impl_->waiters.push_back(&latch);
  }
  latch.wait();
  // Under the lock: the last worker may be opening it right now.
  std::lock_guard lock(impl_->waiters_mutex);
  std::erase(impl_->waiters, &latch);
}

void Latch::open() {
  // Notified under the lock: the waiter may destroy the latch as soon as it
  // sees it open.
  std::lock_guard lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

bool Latch::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Latch::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return open_; });
}

bool Latch::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return open_; });
}

}  // namespace tessarin::rt
