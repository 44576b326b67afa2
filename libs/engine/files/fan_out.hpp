// Spreading one request's blocking work over a few threads of the runtime's
// blocking pool. The calling thread always works as well and returns once
// no helper is inside the work any more, so a busy pool means fewer
// helpers, never a wait for one; helpers that start after the work is done
// leave at once.
//
// A FanOut is a handle to the pool (or to none, when the caller has no
// runtime: the work then runs on the calling thread alone); copy it freely.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "base/runtime/runtime.hpp"

namespace tessarin::engine::files {

// Hands out chunks of work to the threads of one run; safe from any thread.
// `next` may wait for work still being produced.
class ChunkClaim {
public:
  struct Range {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  virtual std::optional<Range> next() = 0;

protected:
  ~ChunkClaim() = default;
};

class FanOut {
public:
  FanOut() = default;
  explicit FanOut(rt::Executor executor) : executor_(std::move(executor)) {}

  // Posts up to `helpers` pool threads that call `worker(claim)`, then
  // calls `first()` (which may produce what the claim hands out) and
  // `worker(claim)` here. What a worker or `first` throws is thrown here,
  // after every helper has left; `first` must end the claim's supply
  // however it returns, or helpers would wait for more.
  void run(ChunkClaim& source, std::size_t helpers, const std::function<void(ChunkClaim&)>& worker,
           const std::function<void()>& first = {}) const;

  // Chunks of `chunk` items of [0, n).
  void run(std::size_t n, std::size_t chunk, std::size_t helpers,
           const std::function<void(ChunkClaim&)>& worker) const;

private:
  std::optional<rt::Executor> executor_;
};

}  // namespace tessarin::engine::files
