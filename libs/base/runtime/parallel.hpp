// Spreading one piece of CPU-bound work over the processors for the span of
// a call: `run_on_threads` starts the workers (the calling thread is one of
// them) and returns only once every worker has ended, so no thread outlives
// the call. For work with no wait in it (a search of files read once, a
// decode), run from the blocking pool or a plain thread, never a worker.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tessarin::rt {

// The workers such work may use: the processors, at most `cap`.
inline unsigned parallel_threads(unsigned cap) {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 4u : n, 1u, std::max(cap, 1u));
}

// Calls fn(worker) for worker in [0, threads) on that many threads.
template <class Fn>
void run_on_threads(unsigned threads, Fn&& fn) {
  threads = std::max(threads, 1u);
  std::vector<std::jthread> pool;
  pool.reserve(threads - 1);
  for (unsigned w = 1; w < threads; ++w) pool.emplace_back([&fn, w] { fn(w); });
  fn(0u);
}

// Calls fn(i) for every i in [0, count) on up to `threads` threads, each
// taking the next index once done with its last: a thread slowed down
// (a fresh thread's heap grows a page at a time, and those growths wait on
// each other) takes fewer.
template <class Fn>
void for_each_on_threads(std::size_t count, unsigned threads, Fn&& fn) {
  std::atomic<std::size_t> next{0};
  run_on_threads(static_cast<unsigned>(std::min<std::size_t>(threads, count)), [&](unsigned) {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  });
}

}  // namespace tessarin::rt
