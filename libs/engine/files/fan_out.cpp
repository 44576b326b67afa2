/*
 * Runs one worker function on the calling thread and on pool threads that draw chunks from a
 * common claim. `Shared` joins them: it counts the helpers inside, stops the supply after a
 * failure and keeps the first exception a helper leaves. The caller marks the run finished under
 * the mutex and waits for the count to reach zero.
 */
#include "engine/files/fan_out.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::files {

namespace {

// Chunks of [0, n) for any number of threads.
class RangeClaim final : public ChunkClaim {
public:
  RangeClaim(std::size_t n, std::size_t chunk) : n_(n), chunk_(std::max<std::size_t>(chunk, 1)) {}
  std::optional<Range> next() override {
    // With n = 10 and chunk = 4 the calls get [0, 4), [4, 8) and [8, 10); the next one draws 12
    // and gets nothing.
    const std::size_t from = taken_.fetch_add(chunk_);
    if (from >= n_) return std::nullopt;
    return Range{from, std::min(n_, from + chunk_)};
  }

private:
  const std::size_t n_;
  const std::size_t chunk_;
  std::atomic<std::size_t> taken_{0};
};

struct Shared final : ChunkClaim {
  Shared(ChunkClaim& source_, const std::function<void(ChunkClaim&)>& worker_) : source(&source_), worker(&worker_) {}

  std::optional<Range> next() override {
    if (stopped.load()) return std::nullopt;
    return source->next();
  }

  // A helper joins only while the caller is still in the run.
  bool enter() {
    // `finished` and `inside` change under one mutex, so a helper is either counted before the
    // caller waits or turned away. A late one must not touch `source` or `worker`, which point to
    // the caller's objects.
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
  // Runs the worker, keeping what it throws; the others then take no
  // further chunks.
  std::exception_ptr work() {
    try {
      (*worker)(*this);
      return nullptr;
    } catch (...) {
      stopped.store(true);
      return std::current_exception();
    }
  }

  ChunkClaim* source;
  const std::function<void(ChunkClaim&)>* worker;
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable idle;
  int inside = 0;
  bool finished = false;
  std::exception_ptr failure;
};

}  // namespace

void FanOut::run(ChunkClaim& source, std::size_t helpers, const std::function<void(ChunkClaim&)>& worker,
                 const std::function<void()>& first) const {
  if (!executor_ || helpers == 0) {
    if (first) first();
    worker(source);
    return;
  }
  auto shared = std::make_shared<Shared>(source, worker);
  auto& pool = rt::detail::blocking_pool_of(*executor_);
  for (std::size_t i = 0; i < helpers; ++i) {
    boost::asio::post(pool.executor(), [shared] {
      if (shared->enter()) shared->leave(shared->work());
    });
  }
  std::exception_ptr failure;
  if (first) {
    try {
      first();
    } catch (...) {
      shared->stopped.store(true);
      failure = std::current_exception();
    }
  }
  // When `first` threw, the caller takes no chunks itself.
  if (!failure) failure = shared->work();
  std::unique_lock lock(shared->mutex);
  shared->finished = true;
  shared->idle.wait(lock, [&] { return shared->inside == 0; });
  // The caller's own failure wins over a helper's.
  if (!failure) failure = shared->failure;
  if (failure) std::rethrow_exception(failure);
}

void FanOut::run(std::size_t n, std::size_t chunk, std::size_t helpers,
                 const std::function<void(ChunkClaim&)>& worker) const {
  RangeClaim claim(n, chunk);
  chunk = std::max<std::size_t>(chunk, 1);
  // The caller takes a share too: 10 items in chunks of 4 make 3 chunks, so at most 2 helpers.
  run(claim, std::min(helpers, n == 0 ? 0 : (n + chunk - 1) / chunk - 1), worker);
}

}  // namespace tessarin::engine::files
