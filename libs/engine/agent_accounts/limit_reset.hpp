// When a turn stopped at a usage limit may go on: the latest reset time of
// the used-up usage windows (at least 99.5 % used) of the one active
// account of the agent program, asked afresh from its provider, when it
// lies in the next 35 days. Every failure reads as "not known".
#pragma once

#include <memory>
#include <optional>

#include "api/accounts/agent_accounts_reply.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time/clock.hpp"
#include "proto/harness_kind.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::engine::agent_accounts {

class AgentAccounts;

inline constexpr std::chrono::seconds reset_time_horizon{3'024'000};

std::optional<proto::UtcTime> reset_time_of(const api::AgentAccountsSnapshot& snapshot, proto::HarnessKind harness,
                                            Timestamp now);
// Runs a forced account list.
rt::Awaitable<std::optional<proto::UtcTime>> account_reset_time(std::shared_ptr<AgentAccounts> accounts,
                                                                proto::HarnessKind harness);

}  // namespace tessarin::engine::agent_accounts
