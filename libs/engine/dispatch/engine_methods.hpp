// The arms of the methods through which a client asks the engine about
// itself: `EngineInfo`, `EngineReady`, `LocalDevice`, and the local-import
// pair, which an engine whose workspace is not synced refuses.
#pragma once

#include <string>

#include "base/json/value.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dispatch {

struct EngineFacts {
  std::string device_id;
  json::Value info;  // the `EngineInfo` reply, built once at start-up
  // Only an engine whose workspace is synced has a local import (built with
  // its own service); the others refuse the import methods.
  bool workspace_synced = false;
};

Result<void> register_engine_methods(MethodTableBuilder& table, EngineFacts facts);

inline constexpr std::string_view local_import_unavailable = "local import requires a synced workspace";

}  // namespace tessarin::engine::dispatch
