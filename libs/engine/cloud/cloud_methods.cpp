#include "engine/cloud/cloud_methods.hpp"

#include "api/chats/chat_params.hpp"
#include "api/cloud/cloud_params.hpp"
#include "api/reads/read_forms.hpp"
#include "api/replies/serialize.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "proto/call_params.hpp"

namespace tessarin::engine::cloud {

namespace {

using dispatch::CallResult;

CallResult refuse(std::string_view text) { return rpc::rpc_fail(rpc::RpcError::message(std::string(text))); }

template <class T>
CallResult reply(Result<T> outcome) {
  if (!outcome) return rpc::rpc_fail(api::rpc_error_from_display(std::move(outcome.error())));
  auto value = api::serialize_response(*outcome);
  if (!value) return rpc::rpc_fail(value.error());
  return rpc::RpcReply(std::move(*value));
}

template <class P>
std::expected<P, rpc::RpcError> params_of(json::Value params) {
  auto read = api::read_cloud_params<P>(std::move(params));
  if (!read) return std::unexpected(rpc::RpcError::bad_params(read.error().message()));
  return std::move(*read);
}

// The key as stored: trimmed; refused when empty or holding white space.
std::expected<std::string, std::string_view> checked_key(std::string_view key) {
  auto trimmed = text::trim(key);
  if (trimmed.empty()) return std::unexpected(paste_key_first);
  for (char c : trimmed)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return std::unexpected(key_has_spaces);
  return std::string(trimmed);
}

rt::Awaitable<CallResult> connect_agent(const CloudClient& client, const CloudLogins* logins, std::string kind,
                                        json::Value params) {
  auto p = params_of<api::DevicesParams>(std::move(params));
  if (!p) co_return rpc::rpc_fail(p.error());
  if (!logins || !logins->start) co_return refuse(cloud_logins_unavailable);
  auto hand_over = cloud_login_hand_over(client, kind, std::move(p->authorized_devices));
  auto started = co_await logins->start(kind, std::move(hand_over));
  if (!started) co_return rpc::rpc_fail(started.error());
  co_return reply(Result<api::AgentLoginStart>(std::move(*started)));
}

}  // namespace

rt::Awaitable<CallResult> handle_cloud_rpc(std::shared_ptr<const CloudAccess> access,
                                           std::shared_ptr<const CloudLogins> logins, const api::MethodInfo& method,
                                           json::Value params) {
  auto found = access->client();
  if (!found) co_return refuse(dispatch::cloud_needs_sign_in);
  const CloudClient client = std::move(*found);
  using M = api::Method;
  switch (method.method) {
    case M::CloudStatus: co_return reply(co_await client.status());
    case M::CloudEnable: co_return reply(co_await client.enable());
    case M::CloudDelete: co_return reply(co_await client.remove());
    case M::CloudSessions: co_return reply(co_await client.sessions());
    case M::CloudSessionSleep:
    case M::CloudSessionWake:
    case M::CloudSessionDelete: {
      auto p = params_of<api::ChatParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      if (method.method == M::CloudSessionSleep) co_return reply(co_await client.sleep_session(p->chat_id));
      if (method.method == M::CloudSessionWake) co_return reply(co_await client.wake_session(p->chat_id));
      co_return reply(co_await client.delete_session(p->chat_id));
    }
    case M::CloudUsage: {
      auto p = params_of<api::UsageParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      co_return reply(co_await client.usage(*p));
    }
    case M::BillingStatus: co_return reply(co_await client.billing());
    case M::BillingPortal: co_return reply(co_await client.portal());
    case M::BillingCheckout: {
      auto p = params_of<api::CheckoutParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      const bool subscription = p->kind == "subscription" && p->plan;
      const bool credits = p->kind == "credits" && p->packs;
      if (!subscription && !credits) co_return refuse(checkout_expected);
      api::CheckoutParams order{.kind = p->kind};
      if (subscription) order.plan = p->plan;
      else order.packs = p->packs;
      co_return reply(co_await client.checkout(order));
    }
    case M::VaultStatus: co_return reply(co_await client.vault());
    case M::VaultPutApiKey: {
      auto p = params_of<api::PutKeyParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      auto key = checked_key(p->key);
      if (!key) co_return refuse(key.error());
      co_return reply(co_await client.put_api_key(p->provider, std::move(*key), std::move(p->authorized_devices)));
    }
    case M::VaultAuthorize:
    case M::VaultDisconnect: {
      auto p = params_of<api::ProviderParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      if (method.method == M::VaultDisconnect) co_return reply(co_await client.disconnect(p->provider));
      co_return reply(co_await client.authorize(p->provider, std::move(p->authorized_devices)));
    }
    case M::VaultRevokeDevice: {
      auto p = params_of<api::DeviceParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      co_return reply(co_await client.revoke_device(p->device_id));
    }
    case M::VaultConnectCodex:
    case M::VaultConnectClaude: {
      std::string kind = method.method == M::VaultConnectCodex ? "codex" : "claude-code";
      co_return co_await connect_agent(client, logins.get(), std::move(kind), std::move(params));
    }
    case M::GithubConnectStart: {
      auto p = params_of<api::DevicesParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      co_return reply(co_await client.github_connect_start(std::move(p->authorized_devices)));
    }
    case M::GithubConnectPoll: {
      auto p = params_of<api::FlowParams>(std::move(params));
      if (!p) co_return rpc::rpc_fail(p.error());
      co_return reply(co_await client.github_connect_poll(p->flow_id));
    }
    default: co_return rpc::rpc_fail(rpc::RpcError::unknown_method(std::string(method.name)));
  }
}

namespace {

rt::Awaitable<rpc::RpcResult<json::Value>> list_cloud_branches(std::shared_ptr<const CloudAccess> access,
                                                               proto::ListCloudBranchesRepo p) {
  auto found = access->client();
  if (!found) co_return rpc::rpc_fail(rpc::RpcError::message(std::string(dispatch::cloud_needs_sign_in)));
  const CloudClient client = std::move(*found);
  auto branches = co_await client.list_branches(p.repo);
  if (!branches) co_return rpc::rpc_fail(api::rpc_error_from_display(std::move(branches.error())));
  co_return api::serialize_response(*branches);
}

}  // namespace

Result<void> register_cloud_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<const CloudAccess> access,
                                    std::shared_ptr<const graph::LateLink<CloudLogins>> logins) {
  if (auto added = table.add_family(api::MethodFamily::Cloud,
                                    [access, logins](const api::MethodInfo& method, json::Value params) {
                                      std::shared_ptr<const CloudLogins> bound = logins ? logins->get() : nullptr;
                                      return handle_cloud_rpc(access, std::move(bound), method, std::move(params));
                                    });
      !added)
    return added;
  return table.add(api::Method::ListCloudBranches,
                   dispatch::make_arm<proto::ListCloudBranchesRepo>([access](proto::ListCloudBranchesRepo p) {
                     return list_cloud_branches(access, std::move(p));
                   }));
}

}  // namespace tessarin::engine::cloud
