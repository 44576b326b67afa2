#include "engine/files/fan_out.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <exception>
#include <mutex>

#include <boost/asio/post.hpp>

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::files {

namespace {

struct Shared final : ChunkClaim {
  Shared(std::size_t n_, std::size_t chunk_, const std::function<void(ChunkClaim&)>& worker_)
      : n(n_), chunk(chunk_), worker(&worker_) {}

  std::optional<Range> next() override {
    std::size_t from = taken.fetch_add(chunk);
    if (from >= n) return std::nullopt;
    return Range{from, std::min(n, from + chunk)};
  }

  // A helper joins only while the caller is still in the run.
  bool enter() {
    std::lock_guard lock(mutex);
    if (finished) return false;
    ++inside;
    return true;
  }
  void leave(std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    if (failure && !this->failure) this->failure = failure;
    if (--inside == 0) idle.notify_all();
  }
  // Runs the worker, keeping what it throws for the caller.
  std::exception_ptr work() {
    try {
      (*worker)(*this);
      return nullptr;
    } catch (...) {
      taken.store(n);  // nobody takes further chunks
      return std::current_exception();
    }
  }

  const std::size_t n;
  const std::size_t chunk;
  const std::function<void(ChunkClaim&)>* worker;
  std::atomic<std::size_t> taken{0};
  std::mutex mutex;
  std::condition_variable idle;
  int inside = 0;
  bool finished = false;
  std::exception_ptr failure;
};

}  // namespace

void FanOut::run(std::size_t n, std::size_t chunk, std::size_t helpers,
                 const std::function<void(ChunkClaim&)>& worker) const {
  chunk = std::max<std::size_t>(chunk, 1);
  helpers = std::min(helpers, (n + chunk - 1) / chunk - (n > 0 ? 1 : 0));
  if (!executor_ || helpers == 0) {
    struct Alone final : ChunkClaim {
      std::size_t n;
      bool given = false;
      explicit Alone(std::size_t n_) : n(n_) {}
      std::optional<Range> next() override {
        if (given || n == 0) return std::nullopt;
        given = true;
        return Range{0, n};
      }
    } alone(n);
    worker(alone);
    return;
  }
  auto shared = std::make_shared<Shared>(n, chunk, worker);
  auto& pool = rt::detail::blocking_pool_of(*executor_);
  for (std::size_t i = 0; i < helpers; ++i) {
    boost::asio::post(pool.executor(), [shared] {
      if (shared->enter()) shared->leave(shared->work());
    });
  }
  auto failure = shared->work();
  std::unique_lock lock(shared->mutex);
  shared->finished = true;
  shared->idle.wait(lock, [&] { return shared->inside == 0; });
  if (!failure) failure = shared->failure;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessarin::engine::files
