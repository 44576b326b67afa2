// Hermes's credential pool (its `auth.json`) as listed logins: never
// written, never switched here, but probed for usage like saved ones.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::agent_accounts {

// One login per pooled credential with an id, the active provider's first;
// `live` becomes the set holding that first one's account key.
std::vector<Slot> hermes_pool_logins(const std::filesystem::path& hermes_home, std::set<std::string>& live);

}  // namespace tessarin::engine::agent_accounts
