#include "engine/agent_accounts/sign_in/sign_in_methods.hpp"

#include "api/engine/engine_replies.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::agent_accounts {

Result<void> register_sign_in_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AgentSignIns> sign_ins) {
  if (auto r = table.add(api::Method::StartAgentLogin,
                         dispatch::make_arm<api::StartAgentLoginParams>(
                             [sign_ins](api::StartAgentLoginParams p) -> rt::Awaitable<Result<api::AgentLoginStart>> {
                               co_return co_await sign_ins->start_login(std::move(p));
                             }));
      !r)
    return r;
  if (auto r = table.add(api::Method::PollAgentLogin,
                         dispatch::make_arm<api::LoginIdParams>(
                             [sign_ins](api::LoginIdParams p) -> rt::Awaitable<Result<api::AgentLoginPoll>> {
                               co_return co_await sign_ins->poll_login(std::move(p.login_id));
                             }));
      !r)
    return r;
  if (auto r = table.add(api::Method::CancelAgentLogin, dispatch::make_arm<api::LoginIdParams>([sign_ins](api::LoginIdParams p) {
                           sign_ins->cancel_login(p.login_id);
                           return api::OkReply{.ok = true};
                         }));
      !r)
    return r;
  if (auto r = table.add(
          api::Method::CompleteAgentLogin,
          dispatch::make_arm<api::CompleteAgentLoginParams>(
              [sign_ins](api::CompleteAgentLoginParams p) -> rt::Awaitable<Result<api::AgentAccountsSnapshot>> {
                co_return co_await sign_ins->complete_login(std::move(p));
              }));
      !r)
    return r;
  return table.add(api::Method::RelayAgentLoginCallback,
                   dispatch::make_arm<api::AgentLoginCallbackParams>(
                       [sign_ins](api::AgentLoginCallbackParams p) -> rt::Awaitable<Result<api::AgentLoginCallbackResult>> {
                         co_return co_await sign_ins->relay_callback(std::move(p));
                       }));
}

}  // namespace tessarin::engine::agent_accounts
