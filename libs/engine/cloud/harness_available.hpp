// Which agents the Cloud can run for this account, from the vault's
// connections: Claude Code on a "claude" or "anthropic-key" credential,
// Codex on a "codex" or "openai-key" one, each usable when it is connected
// and has an active account or no accounts at all. No other agent runs in
// the Cloud.
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/cloud/cloud_replies.hpp"

namespace tessarin::engine::cloud {

bool harness_available(const std::vector<api::VaultConnection>& connections, std::string_view kind);

// Of "claude-code" and "codex", in this order, those available.
std::vector<std::string> available_harnesses(const std::vector<api::VaultConnection>& connections);

inline constexpr std::string_view cloud_agents_only = "Cloud runs Codex and Claude Code only";

}  // namespace tessarin::engine::cloud
