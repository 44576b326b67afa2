#include "engine/agent_accounts/limit_reset.hpp"

#include <cmath>

#include "base/time/rfc3339.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"

namespace tessarin::engine::agent_accounts {

std::optional<proto::UtcTime> reset_time_of(const api::AgentAccountsSnapshot& snapshot, proto::HarnessKind harness,
                                            Timestamp now) {
  const api::AgentAccount* active = nullptr;
  for (const auto& account : snapshot.accounts) {
    if (account.harness != harness || !account.active) continue;
    if (active) return std::nullopt;  // two active accounts: which one stopped is unknown
    active = &account;
  }
  if (!active) return std::nullopt;
  constexpr float used_up = 0.995f;
  std::optional<Timestamp> latest;
  for (const auto& window : active->usage_windows) {
    if (std::isnan(window.used_fraction) || !(window.used_fraction >= used_up) || !window.resets_at) continue;
    auto at = parse_rfc3339(*window.resets_at);
    if (!at) continue;
    if (!latest || *at > *latest) latest = *at;
  }
  if (!latest || *latest <= now || *latest - now > reset_time_horizon) return std::nullopt;
  return proto::UtcTime{*latest};
}

rt::Awaitable<std::optional<proto::UtcTime>> account_reset_time(std::shared_ptr<AgentAccounts> accounts,
                                                                proto::HarnessKind harness) {
  auto listed = co_await accounts->list(true);
  if (!listed) co_return std::nullopt;
  co_return reset_time_of(*listed, harness, now_timestamp());
}

}  // namespace tessarin::engine::agent_accounts
