// Spreading one search over the processors: `run_on_threads` starts up to
// `threads` workers (the calling thread is one of them) and returns only
// once every worker has ended, so no search leaves a thread behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace tessarin::engine::search {

// The workers a search may use: the processors, at most 16.
inline unsigned search_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : std::min(n, 16u);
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

}  // namespace tessarin::engine::search
