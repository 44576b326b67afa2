#include "engine/agent_accounts/accounts_methods.hpp"

#include "api/accounts/agent_account_params.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::agent_accounts {

Result<void> register_agent_account_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AgentAccounts> accounts) {
  if (auto r = table.add(api::Method::ListAgentAccounts,
                         dispatch::make_arm<api::ListAgentAccountsParams>(
                             [accounts](api::ListAgentAccountsParams p) -> rt::Awaitable<Result<api::AgentAccountsSnapshot>> {
                               co_return co_await accounts->list(p.force_usage.value_or(false));
                             }));
      !r)
    return r;
  if (auto r = table.add(api::Method::ActivateAgentAccount,
                         dispatch::make_arm<api::AgentAccountParams>(
                             [accounts](api::AgentAccountParams p) -> rt::Awaitable<Result<api::AgentAccountsSnapshot>> {
                               co_return co_await accounts->activate(p.harness, std::move(p.account_id));
                             }));
      !r)
    return r;
  return table.add(api::Method::ForgetAgentAccount,
                   dispatch::make_arm<api::AgentAccountParams>(
                       [accounts](api::AgentAccountParams p) -> rt::Awaitable<Result<api::AgentAccountsSnapshot>> {
                         co_return co_await accounts->forget(p.harness, std::move(p.account_id));
                       }));
}

}  // namespace tessarin::engine::agent_accounts
