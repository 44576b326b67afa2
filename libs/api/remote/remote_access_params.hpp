// The params of the remote-access methods: turning remote access on or
// off and where it listens, deciding pairing requests, changing and
// revoking paired devices, reading the audit log.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/replies/remote_access.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

struct SetRemoteAccessParams {
  bool enabled = false;
  std::optional<std::string> bind;  // read by the listener's bind parser
  std::optional<std::uint16_t> port;
  bool confirm_all = false;
};
TESSARIN_JSON_RECORD(SetRemoteAccessParams, "P",
  (enabled, "enabled", required),
  (bind, "bind", default_absent),
  (port, "port", default_absent),
  (confirm_all, "confirmAll", defaulted));

struct UpdatePairedDeviceParams {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::vector<RemoteScope>> scopes;
};
TESSARIN_JSON_RECORD(UpdatePairedDeviceParams, "P",
  (device_id, "deviceId", required),
  (name, "name", default_absent),
  (scopes, "scopes", default_absent));

struct PairedDeviceIdParams {
  std::string device_id;
};
TESSARIN_JSON_RECORD(PairedDeviceIdParams, "DeviceId", (device_id, "deviceId", required));

struct ListRemoteAuditParams {
  std::optional<std::string> device_id;
};
TESSARIN_JSON_RECORD(ListRemoteAuditParams, "P", (device_id, "deviceId", default_absent));

struct ApprovePairingParams {
  std::string request_id;
  std::vector<RemoteScope> scopes;
  bool fingerprint_confirmed = false;
};
TESSARIN_JSON_RECORD(ApprovePairingParams, "P",
  (request_id, "requestId", required),
  (scopes, "scopes", required),
  (fingerprint_confirmed, "fingerprintConfirmed", defaulted));

struct RequestIdParams {
  std::string request_id;
};
TESSARIN_JSON_RECORD(RequestIdParams, "RequestId", (request_id, "requestId", required));

}  // namespace tessarin::api
