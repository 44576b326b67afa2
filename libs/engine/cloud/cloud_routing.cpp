#include "engine/cloud/cloud_routing.hpp"

#include "engine/cloud/harness_available.hpp"
#include "engine/dispatch/rpc_service.hpp"

namespace tessarin::engine::cloud {

namespace {

dispatch::CallResult answered(Result<json::Value> outcome) {
  if (!outcome) return rpc::rpc_fail(dispatch::call_failure(outcome.error()));
  return rpc::RpcReply(std::move(*outcome));
}

dispatch::CallResult signed_out() {
  return rpc::rpc_fail(dispatch::call_failure(Error(std::string(dispatch::cloud_needs_sign_in))));
}

}  // namespace

rt::Awaitable<dispatch::CallResult> CloudRouting::agent_account_call(const api::MethodInfo& method, json::Value params) {
  auto found = access_->client();
  if (!found) co_return signed_out();
  const CloudClient client = std::move(*found);
  co_return answered(co_await client.agent_account_call(method.name, std::move(params)));
}

rt::Awaitable<dispatch::CallResult> CloudRouting::list_harnesses() {
  auto found = access_->client();
  if (!found) co_return signed_out();
  const CloudClient client = std::move(*found);
  co_return answered(co_await client.harnesses());
}

rt::Awaitable<std::optional<std::string>> CloudRouting::models_refusal(json::Value params) {
  const auto* harness = params.find("harness");
  std::string kind = harness && harness->is_string() ? std::string(harness->as_string()) : std::string();
  if (kind != "claude-code" && kind != "codex") co_return std::string(cloud_agents_only);
  auto found = access_->client();
  if (!found) co_return std::string(dispatch::cloud_needs_sign_in);
  const CloudClient client = std::move(*found);
  auto vault = co_await client.vault();
  if (!vault) co_return vault.error().message();
  if (!harness_available(vault->connections, kind)) co_return std::string(cloud_agents_only);
  co_return std::nullopt;
}

}  // namespace tessarin::engine::cloud
