// How the engine restarts, handed in by the start-up (graph/restartable.hpp).
#pragma once

#include "engine/graph/restartable.hpp"

namespace tessarin::engine::updater {

using graph::Restartable;

}  // namespace tessarin::engine::updater
