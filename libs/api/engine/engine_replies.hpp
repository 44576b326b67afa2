// The replies of the methods that describe the engine and its device.
#pragma once

#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

// `LocalDevice`: this device's id.
struct LocalDeviceReply {
  std::string device_id;
};
TESSARIN_JSON_RECORD(LocalDeviceReply, "LocalDeviceReply", (device_id, "deviceId", required));

// `EngineReady` once the engine answers calls: always {"ready": true}.
struct EngineReadyReply {
  bool ready = true;
};
TESSARIN_JSON_RECORD(EngineReadyReply, "EngineReadyReply", (ready, "ready", required));

// {"ok": true}: the reply of calls that only report success (`StopEngine`).
struct OkReply {
  bool ok = true;
};
TESSARIN_JSON_RECORD(OkReply, "OkReply", (ok, "ok", required));

}  // namespace tessarin::api
