/*
 * Sends agent-account calls and the harness listing to the Cloud client, and decides whether a
 * model listing may go ahead. The client is looked up from the shared access on each call, so
 * signing in or out takes effect at the next one. Params are decoded and rewritten before they
 * leave, and failures are turned into call results. The model check instead returns a refusal
 * text, or nothing when the listing is allowed.
 */
#include "engine/cloud/cloud_routing.hpp"

#include "api/accounts/cloud_account_params.hpp"
#include "base/json/codec.hpp"
#include "engine/cloud/harness_available.hpp"
#include "engine/dispatch/arms.hpp"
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

template <class Params>
Result<json::Value> reread(json::Value params, dispatch::ParamsErrors errors = dispatch::ParamsErrors::AsRead) {
  auto read = dispatch::read_params<Params>(std::move(params), errors);
  if (!read) return std::unexpected(std::move(read.error()));
  return json::to_value(*read);
}

// The call's params as its record reads them, written anew: a value that
// does not read ends the call here; keys the record does not know (the
// call's routing among them) stay behind. A listing whose params do not
// read goes on as one without them.
Result<json::Value> cloud_params(api::Method method, json::Value params) {
  namespace p = api::cloud_accounts;
  using api::Method;
  switch (method) {
    case Method::ListAgentAccounts: {
      auto read = json::read_parsed<p::ListParams>(std::move(params));
      return json::to_value(read ? *read : p::ListParams{});
    }
    case Method::PollAgentLogin:
    case Method::CancelAgentLogin:
      return reread<p::LoginParams>(std::move(params));
    case Method::StartAgentLogin:
      return reread<p::StartParams>(std::move(params));
    case Method::ActivateAgentAccount:
    case Method::ForgetAgentAccount:
      return reread<p::AccountParams>(std::move(params));
    case Method::CompleteAgentLogin:
      return reread<p::CompleteParams>(std::move(params), dispatch::ParamsErrors::Redacted);
    default:
      // Methods outside the cases above end here as bad params, before anything is sent.
      return fail(Error::bad_params(std::string(api::method_name(method)) + " is no agent-account method"));
  }
}

}  // namespace

// The client comes first, so a signed-out caller with bad params gets the sign-in answer. The
// method record is held by reference and its name is used in the request, so the caller must keep
// it alive until the call completes.
rt::Awaitable<dispatch::CallResult> CloudRouting::agent_account_call(const api::MethodInfo& method, json::Value params) {
  auto found = access_->client();
  if (!found) co_return signed_out();
  const CloudClient client = std::move(*found);
  auto read = cloud_params(method.method, std::move(params));
  if (!read) co_return answered(std::move(read));
  co_return answered(co_await client.agent_account_call(method.name, std::move(*read)));
}

rt::Awaitable<dispatch::CallResult> CloudRouting::list_harnesses() {
  auto found = access_->client();
  if (!found) co_return signed_out();
  const CloudClient client = std::move(*found);
  co_return answered(co_await client.harnesses());
}

rt::Awaitable<std::optional<std::string>> CloudRouting::models_refusal(json::Value params) {
  const auto* harness = params.find("harness");
  // A missing harness, or one that isn't a string, leaves kind empty and is refused like an
  // unknown agent.
  std::string kind = harness && harness->is_string() ? std::string(harness->as_string()) : std::string();
  // Tested before the client is looked up, so an unsupported agent is refused for that reason even
  // when signed out, and without asking for the vault.
  if (kind != "claude-code" && kind != "codex") co_return std::string(cloud_agents_only);
  auto found = access_->client();
  if (!found) co_return std::string(dispatch::cloud_needs_sign_in);
  const CloudClient client = std::move(*found);
  auto vault = co_await client.vault();
  // A vault that can't be read refuses the listing with the failure's own text instead of letting
  // it through.
  if (!vault) co_return vault.error().message();
  // A supported kind can still be refused here: "codex" passes the name test but gets the same
  // text if the vault's connections don't make it available.
  if (!harness_available(vault->connections, kind)) co_return std::string(cloud_agents_only);
  co_return std::nullopt;
}

}  // namespace tessarin::engine::cloud
