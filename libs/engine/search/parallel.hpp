// How many workers one search spreads over (rt::run_on_threads runs them).
#pragma once

#include "base/runtime/parallel.hpp"

namespace tessarin::engine::search {

// The workers a search may use: the processors, at most 16.
inline unsigned search_threads() { return rt::parallel_threads(16); }

using rt::run_on_threads;

}  // namespace tessarin::engine::search
