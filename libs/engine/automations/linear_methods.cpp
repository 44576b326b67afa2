#include "engine/automations/linear_methods.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/automations/linear_oauth.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::automations {

constexpr std::string_view log_target = "tessarin_engine::automations::linear";

namespace api = tessarin::api::automations;

rt::Awaitable<Result<api::IntegrationUserReply>> connect_integration(std::shared_ptr<AutomationHost> host,
                                                                     api::IntegrationKeyParams params,
                                                                     LinearEndpoints endpoints) {
  if (params.name != linear_integration) co_return fail("Unknown integration " + params.name);
  const std::string key(text::trim(params.api_key));
  if (key.empty()) co_return fail("Paste a Linear API key");
  auto label = co_await linear_account_label(std::move(endpoints), key);
  if (!label) co_return fail(std::move(label.error()));
  auto store = [host, key, user = *label]() -> Result<void> {
    SecretEntries entries = host->store().secrets_of(integrations_key);
    entries[std::string(linear_integration)] = {{"LINEAR_API_KEY", key}, {"user", user}};
    if (auto saved = host->store().set_secrets(integrations_key, std::move(entries)); !saved) return saved;
    host->publish_view();
    host->wake();
    return {};
  };
  auto stored = co_await rt::run_blocking(std::move(store));
  if (!stored) co_return fail(std::move(stored.error()));
  co_return api::IntegrationUserReply{std::move(*label)};
}

rt::Awaitable<Result<void>> disconnect_integration(std::shared_ptr<AutomationHost> host, std::string name,
                                                   LinearEndpoints endpoints) {
  auto forget = [host, name]() -> Result<std::map<std::string, std::string>> {
    SecretEntries entries = host->store().secrets_of(integrations_key);
    const auto found = entries.find(name);
    if (found == entries.end()) return std::map<std::string, std::string>{};
    std::map<std::string, std::string> entry = std::move(found->second);
    entries.erase(found);
    if (auto saved = host->store().set_secrets(integrations_key, std::move(entries)); !saved)
      return fail(std::move(saved.error()));
    host->publish_view();
    host->wake();
    return entry;
  };
  auto forgotten = co_await rt::run_blocking(std::move(forget));
  if (!forgotten) co_return fail(std::move(forgotten.error()));
  for (const char* kind : {"refresh", "access"}) {
    const auto token = forgotten->find(kind);
    if (token == forgotten->end()) continue;
    auto revoked = co_await revoke_token(endpoints, token->second);
    if (!revoked) LOG_DEBUG(log_target, "revoking a Linear token failed", {"error", revoked.error().message()});
  }
  co_return Result<void>{};
}

rt::Awaitable<Result<api::LinearTeamsReply>> list_linear_teams(std::shared_ptr<AutomationHost> host,
                                                              LinearSignInSettings settings) {
  LinearEndpoints endpoints = settings.endpoints;
  Result<std::string> credential = co_await linear_authorization(host, std::move(settings));
  if (!credential) co_return fail(std::move(credential.error()));
  json::Value no_variables = json::Object();  // named first (GCC 12)
  auto data = co_await linear_graphql(std::move(endpoints), std::move(*credential), std::string(teams_query()),
                                      std::move(no_variables));
  if (!data) co_return fail(std::move(data.error()));
  api::LinearTeamsReply reply;
  const json::Value* teams = data->find("teams");
  const json::Value* team_nodes = teams ? teams->find("nodes") : nullptr;
  if (team_nodes) reply.teams = *team_nodes;
  const json::Value* projects = data->find("projects");
  const json::Value* project_nodes = projects ? projects->find("nodes") : nullptr;
  if (project_nodes && project_nodes->is_array()) {
    reply.projects.emplace();
    for (const json::Value& node : project_nodes->as_array())
      if (const json::Value* name = node.find("name"); name && name->is_string())
        reply.projects->push_back(name->as_string());
  }
  co_return reply;
}

}  // namespace tessarin::engine::automations
