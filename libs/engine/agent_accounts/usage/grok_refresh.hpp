// The refresh of a saved Grok login that its usage probe found expired: the
// issuer's refresh-token grant, and the new tokens written back into the
// slot. The caller claims the slot in the `refreshing` set around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"

namespace tessarin::engine::agent_accounts {

class AgentAccounts;

// RFC 3339 in UTC with "+00:00", the fraction only when it is not zero.
std::string grok_expiry_text(std::int64_t ms);

// The new access token.
rt::Awaitable<std::expected<std::string, ProbeError>> refresh_grok_slot(AgentAccounts& accounts, const Slot& slot);

}  // namespace tessarin::engine::agent_accounts
