// The two application messages of a pairing link: the device's
// PairRequest and the host's PairResult, each one envelope of compact JSON.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "remote/error.hpp"
#include "remote/scopes.hpp"

namespace tessarin::remote {

struct PairRequest {
  std::string name;
  std::string platform;
  std::string app_version;
  // Absent: the host chooses by platform; empty: no scopes.
  std::optional<std::vector<RemoteScope>> requested_scopes;
  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};
TESSARIN_JSON_RECORD(PairRequest, "PairRequest",
  (name, "name", required),
  (platform, "platform", required),
  (app_version, "appVersion", required),
  (requested_scopes, "requestedScopes", default_absent));

struct PairApproved {
  std::string device_id;
  std::string host_name;
  std::vector<RemoteScope> granted_scopes;
  friend bool operator==(const PairApproved&, const PairApproved&) = default;
};
TESSARIN_JSON_RECORD(PairApproved, "Approved",
  (device_id, "deviceId", required),
  (host_name, "hostName", required),
  (granted_scopes, "grantedScopes", required));
struct PairRejected {
  friend bool operator==(const PairRejected&, const PairRejected&) = default;
};
TESSARIN_JSON_RECORD(PairRejected, "Rejected");
struct PairExpired {
  friend bool operator==(const PairExpired&, const PairExpired&) = default;
};
TESSARIN_JSON_RECORD(PairExpired, "Expired");

struct PairResult : std::variant<PairApproved, PairRejected, PairExpired> {
  using variant::variant;
};
TESSARIN_JSON_UNION(PairResult, "PairResult", "status",
  (PairApproved, "approved"), (PairRejected, "rejected"), (PairExpired, "expired"));

std::string write_pair_request(const PairRequest& request);
RemoteResult<PairRequest> read_pair_request(std::string_view bytes);
std::string write_pair_result(const PairResult& result);
RemoteResult<PairResult> read_pair_result(std::string_view bytes);

}  // namespace tessarin::remote
