// A device's harness and model catalogs as the tools read them: the
// `ListHarnesses` rows with their sign-in state from `ListAgentAccounts`,
// the `ListModels` rows, the harness id reader, and the entries that
// list_harnesses and list_models show.
//
// The reads run on the caller's task through the shared EngineLink; the
// entry builders are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/run_request.hpp"
#include "harness/adapter/model.hpp"
#include "mcp/link/engine_link.hpp"

namespace tessarin::mcp {

enum class SteeringMode : std::uint8_t { StepBoundary, TurnBoundary };
TESSARIN_JSON_ENUM(SteeringMode, (StepBoundary, "step-boundary"), (TurnBoundary, "turn-boundary"));

// One element of the ListHarnesses reply. Read with the bridge's own
// defaults, so that an older or smaller engine's catalog still reads.
struct HarnessRow {
  doc::HarnessKind kind = doc::HarnessKind::ClaudeCode;
  std::string name;
  bool supports_steering = false;
  SteeringMode steering_mode = SteeringMode::TurnBoundary;
  std::vector<doc::ReasoningLevel> reasoning_levels;
  bool installed = true;
  std::optional<bool> enabled;
  std::optional<bool> signed_in;  // from the accounts; not on the wire

  bool available() const { return installed && enabled != false; }
  bool connected() const { return available() && signed_in != false; }
};
TESSARIN_JSON_RECORD(HarnessRow, "HarnessInfo",
  (kind, "id", required),
  (name, "name", required),
  (supports_steering, "supportsSteering", defaulted),
  (steering_mode, "steeringMode", defaulted),
  (reasoning_levels, "reasoningLevels", defaulted),
  (installed, "installed", defaulted),
  (enabled, "enabled", optional));

// What the bridge reads of the ListAgentAccounts reply.
struct AccountSeen {
  doc::HarnessKind harness = doc::HarnessKind::ClaudeCode;
  bool active = false;
};
TESSARIN_JSON_RECORD(AccountSeen, "AgentAccount", (harness, "harness", required), (active, "active", required));
struct AgentAccountsSeen {
  std::vector<AccountSeen> accounts;
  std::vector<json::Value> warnings;
};
TESSARIN_JSON_RECORD(AgentAccountsSeen, "AgentAccountsSnapshot",
  (accounts, "accounts", required), (warnings, "warnings", required));

// The device's harnesses (this engine's without a device id); sign-in left
// unknown when the accounts cannot be read.
rt::Awaitable<Result<std::vector<HarnessRow>>> harness_rows(EngineLink& link, std::optional<std::string> device_id);
// A harness id, trimmed, by its exact wire name.
Result<doc::HarnessKind> parse_harness(std::string_view text);
rt::Awaitable<Result<std::vector<harness::Model>>> model_rows(EngineLink& link, doc::HarnessKind kind,
                                                             std::optional<std::string> device_id);

json::Value harness_entries(const std::vector<HarnessRow>& rows);
json::Value model_entries(const std::vector<harness::Model>& models);

}  // namespace tessarin::mcp
