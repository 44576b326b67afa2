#include "engine/agent_accounts/agent_accounts_service.hpp"

#include "engine/agent_accounts/accounts_methods.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/limit_reset.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/cloud_sign_in.hpp"
#include "engine/agent_accounts/sign_in/sign_in_methods.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/previews/local_services.hpp"
#include "engine/sessions/sessions.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

// The port of the callback listener a relayed browser callback reaches:
// the sign-in's, none for a key that names no agent sign-in, or the
// refusal's text.
previews::SignInCallbackPorts relayed_sign_in_ports(std::weak_ptr<AgentSignIns> sign_ins) {
  return [sign_ins](std::string_view peer, std::string_view service) -> Result<std::optional<std::uint16_t>> {
    auto owner = sign_ins.lock();
    if (!owner) return fail(std::string(no_waiting_sign_in_text));
    auto found = owner->relay().find_agent_login(service, peer);
    if (const auto* port = std::get_if<std::uint16_t>(&found)) return std::optional<std::uint16_t>(*port);
    if (const auto* refusal = std::get_if<RelayRefusal>(&found)) return fail(refusal->text);
    return std::optional<std::uint16_t>{};
  };
}

}  // namespace

graph::ServiceDecl agent_accounts_service() {
  return {.name = "agent accounts",
          // Turns stopped at a usage limit learn its reset time from here,
          // through the sessions' link.
          .needs = {graph::handle<http::Client>(), graph::handle<graph::LateLink<sessions::AccountResetTime>>(),
                    graph::handle<harness::executable::ExecutableCache>()},
          // The Cloud's sign-ins run here too (its vault takes their logins).
          // Browser callbacks relayed from other devices reach the sign-ins
          // through the previews' local services, which open later.
          .provides = {graph::handle<AgentAccounts>(), graph::handle<AgentSignIns>(), graph::handle<cloud::CloudLogins>(),
                       graph::handle<previews::RelayedSignIns>()},
          // The live login locations and the provider endpoints are read once, here.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto endpoints = provider_endpoints_from(facts.env);
            auto client = scope.need<http::Client>();
            // A loopback fake in place of the providers (tests): a client of
            // its own that may speak plain http to it.
            if (endpoints.allow_loopback_http && facts.executor)
              client = std::make_shared<http::Client>(facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true});
            auto accounts = AgentAccounts::open({.locations = live_locations(facts.data_dir, facts.env),
                                                 .env = facts.env,
                                                 .clock = facts.clock,
                                                 .executor = facts.executor,
                                                 .http = client,
                                                 .endpoints = std::move(endpoints)});
            auto sign_ins = std::make_shared<AgentSignIns>(accounts, facts.executor, facts.clock.get(),
                                                           scope.need<harness::executable::ExecutableCache>());
            sign_ins->start();
            if (auto link = scope.need<graph::LateLink<sessions::AccountResetTime>>(); link && accounts)
              (void)link->bind(std::make_shared<sessions::AccountResetTime>(
                  [accounts](proto::HarnessKind harness) { return account_reset_time(accounts, harness); }));
            scope.provide(std::make_shared<previews::RelayedSignIns>(previews::RelayedSignIns{relayed_sign_in_ports(sign_ins)}));
            scope.provide(std::make_shared<cloud::CloudLogins>(cloud_logins_for(sign_ins)));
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
            if (auto r = register_agent_account_methods(table, scope.need<AgentAccounts>()); !r) return r;
            return register_sign_in_methods(table, scope.need<AgentSignIns>());
          }};
}

}  // namespace tessarin::engine::agent_accounts
