// The params of the agent-update methods (`CheckHarnessUpdates`,
// `ApplyHarnessUpdate`, `CancelHarnessUpdate`, `DismissHarnessUpdate`,
// `SetHarnessUpdatePolicy`) and the replies of the apply and the cancel; the
// update state itself is `HarnessUpdate` (replies/harness_replies.hpp).
//
// Plain records, declared once with their JSON form; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/replies/harness_replies.hpp"
#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

// `harness` absent: every agent (`CheckHarnessUpdates`); the apply and the
// cancel require it and say so themselves.
struct HarnessUpdateParams {
  std::optional<proto::HarnessKind> harness;
};
TESSARIN_JSON_RECORD(HarnessUpdateParams, "HarnessUpdateParams", (harness, "harness", default_absent));

// `version` absent: the version the agent's state offers.
struct DismissHarnessUpdateParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> version;
};
TESSARIN_JSON_RECORD(DismissHarnessUpdateParams, "DismissHarnessUpdateParams",
  (harness, "harness", required), (version, "version", default_absent));

struct SetHarnessUpdatePolicyParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  HarnessUpdatePolicy policy = HarnessUpdatePolicy::Notify;
};
TESSARIN_JSON_RECORD(SetHarnessUpdatePolicyParams, "SetHarnessUpdatePolicyParams",
  (harness, "harness", required), (policy, "policy", required));

struct ApplyHarnessUpdateReply {
  bool ok = true;
  std::string version;
};
TESSARIN_JSON_RECORD(ApplyHarnessUpdateReply, "ApplyHarnessUpdateReply", (ok, "ok", required),
  (version, "version", required));

struct CancelHarnessUpdateReply {
  bool cancelled = false;
};
TESSARIN_JSON_RECORD(CancelHarnessUpdateReply, "CancelHarnessUpdateReply", (cancelled, "cancelled", required));

}  // namespace tessarin::api
