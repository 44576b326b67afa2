// The arms of the methods through which a client asks the engine about
// itself: `EngineInfo`, `EngineReady` and `LocalDevice`.
#pragma once

#include <string>

#include "base/json/value.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dispatch {

struct EngineFacts {
  std::string device_id;
  json::Value info;  // the `EngineInfo` reply, built once at start-up
};

Result<void> register_engine_methods(MethodTableBuilder& table, EngineFacts facts);

}  // namespace tessarin::engine::dispatch
