// How this engine can restart itself after an update, as the start-up
// finds it and hands it in; an engine not handed one is never restarted by
// the self-update (an engine opened outside a background run).
#pragma once

#include <functional>
#include <optional>

#include "base/error.hpp"

namespace tessarin::engine::updater {

struct Restartable {
  // The background run's restart hook; none: the service manager restarts
  // the engine it runs as.
  std::function<std::optional<Error>()> hook;
};

}  // namespace tessarin::engine::updater
