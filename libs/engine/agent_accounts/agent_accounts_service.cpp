#include "engine/agent_accounts/agent_accounts_service.hpp"

#include "engine/agent_accounts/accounts_methods.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/limit_reset.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/cloud_sign_in.hpp"
#include "engine/agent_accounts/sign_in/sign_in_methods.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/sessions/sessions.hpp"

namespace tessarin::engine::agent_accounts {

graph::ServiceDecl agent_accounts_service() {
  return {.name = "agent accounts",
          .needs = {graph::handle<http::Client>()},
          .provides = {graph::handle<AgentAccounts>(), graph::handle<AgentSignIns>()},
          // Turns stopped at a usage limit learn its reset time from here.
          // The Cloud's sign-ins run here too (its vault takes their logins).
          .method_needs = {graph::handle<sessions::Sessions>(), graph::handle<graph::LateLink<cloud::CloudLogins>>()},
          // The live login locations and the provider endpoints are read once, here.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto endpoints = provider_endpoints_from(facts.env);
            auto client = scope.need<http::Client>();
            // A loopback fake in place of the providers (tests): a client of
            // its own that may speak plain http to it.
            if (endpoints.allow_loopback_http && facts.executor)
              client = std::make_shared<http::Client>(facts.executor, http::ClientOptions{.allow_loopback_http = true});
            auto accounts = AgentAccounts::open({.locations = live_locations(facts.data_dir, facts.env),
                                                 .env = facts.env,
                                                 .executor = facts.executor,
                                                 .http = client,
                                                 .endpoints = std::move(endpoints)});
            auto sign_ins = std::make_shared<AgentSignIns>(accounts, facts.executor, rt::system_clock());
            sign_ins->start();
            scope.provide(std::move(accounts));
            scope.provide(std::move(sign_ins));
            return {};
          },
          // Pending sign-ins end with the engine: tasks aborted, homes removed.
          // The usage a forced list answered with reaches its file first.
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto sign_ins = scope.need<AgentSignIns>()) co_await sign_ins->stop();
            if (auto accounts = scope.need<AgentAccounts>()) co_await accounts->flush_usage_cache();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto accounts = scope.need<AgentAccounts>();
            if (auto sessions = scope.need<sessions::Sessions>(); sessions && accounts)
              sessions->set_account_reset_time([accounts](proto::HarnessKind harness) {
                return account_reset_time(accounts, harness);
              });
            if (auto link = scope.need<graph::LateLink<cloud::CloudLogins>>())
              link->bind(std::make_shared<cloud::CloudLogins>(cloud_logins_for(scope.need<AgentSignIns>())));
            if (auto r = register_agent_account_methods(table, accounts); !r) return r;
            return register_sign_in_methods(table, scope.need<AgentSignIns>());
          }};
}

}  // namespace tessarin::engine::agent_accounts
