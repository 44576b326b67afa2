// The params of the methods about this device's agent programs:
// `SetHarnessEnabled` and `ListModels`.
//
// Plain records, declared once with their JSON form; no state.
#pragma once

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

struct SetHarnessEnabledParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  bool enabled = false;
};
TESSARIN_JSON_RECORD(SetHarnessEnabledParams, "SetHarnessEnabledParams",
  (harness, "harness", required),
  (enabled, "enabled", required));

// `force`: ask the agent again instead of serving a recent catalog.
struct ListModelsParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  bool force = false;
};
TESSARIN_JSON_RECORD(ListModelsParams, "ListModelsParams",
  (harness, "harness", required),
  (force, "force", defaulted));

}  // namespace tessarin::api
