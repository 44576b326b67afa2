// How this engine can restart itself after an update, as the start-up
// finds it and hands it in; an engine not handed one is never restarted by
// the self-update (an engine opened outside a background run).
#pragma once

#include <functional>
#include <optional>

#include "base/error.hpp"

namespace tessarin::engine::graph {

struct Restartable {
  // The background run's restart hook; none: only the service manager can
  // restart the engine, when it runs as its user service.
  std::function<std::optional<Error>()> hook;
};

}  // namespace tessarin::engine::graph
