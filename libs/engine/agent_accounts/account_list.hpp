// The account list in two halves: what a build gathers from the files
// (live logins captured, saved logins read) and the list assembled from
// that with the usage known at the time. A forced list probes in between,
// so its answer needs no second gathering.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/accounts/agent_accounts_reply.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"

namespace tessarin::engine::agent_accounts {

struct GatheredLogins {
  // The account keys each agent uses now.
  std::map<HarnessKind, std::set<std::string>> live_keys;
  // Live logins without a saved login of their own, in gathering order.
  std::vector<std::pair<HarnessKind, CapturedLogin>> live_only;
  std::vector<api::AgentAccountWarning> warnings;
  // The saved logins of every listed agent in list order, Hermes's pooled
  // logins last.
  std::vector<std::pair<HarnessKind, std::vector<Slot>>> saved;
  // Antigravity's sign-in method, when it has one.
  std::optional<std::string> antigravity_method;
};

// Every saved login of `gathered` (Hermes's included), each with whether
// it is its agent's live login.
std::vector<std::pair<const Slot*, bool>> saved_logins_of(const GatheredLogins& gathered);

// The list: each agent's saved logins with their known usage, its live-only
// logins after them, then Antigravity's entry.
api::AgentAccountsSnapshot assemble_account_list(const GatheredLogins& gathered, const UsageEntries& usage,
                                                 std::int64_t now_ms);

}  // namespace tessarin::engine::agent_accounts
