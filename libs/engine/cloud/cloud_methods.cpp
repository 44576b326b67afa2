/*
 * Builds the dispatch arms for the Cloud methods and adds them to the method table. Most arms come
 * from cloud_arm, whose calls run through with_client: it takes a client, decodes the params and
 * then awaits a small function that calls that client. The branch listing is made directly with
 * make_arm and looks up its client itself. The two connect arms only start a sign-in; the login
 * reaches the vault later, through the hand-over passed along with it.
 */
#include "engine/cloud/cloud_methods.hpp"

#include "api/chats/chat_params.hpp"
#include "api/cloud/cloud_params.hpp"
#include "api/reads/read_forms.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "proto/call_params.hpp"

namespace tessarin::engine::cloud {

namespace {

using api::Method;
using dispatch::CallResult;

Error signed_out() { return Error(std::string(dispatch::cloud_needs_sign_in)); }

// One call of a Cloud method: the client is read afresh first, so a
// signed-out engine answers so whatever the params; absent params then read
// as an empty object.
template <class Params, class Fn>
rt::Awaitable<CallResult> with_client(std::shared_ptr<const CloudAccess> access, Fn fn, json::Value params) {
  auto found = access->client();
  if (!found) co_return rpc::rpc_fail(dispatch::call_failure(signed_out()));
  // The client is held in this coroutine's frame. The arms below capture it and fn by reference,
  // which works because they are awaited here before the frame ends; returning an arm's awaitable
  // without awaiting it would leave those references dangling.
  const CloudClient client = std::move(*found);
  // The arms are named, not temporaries inside co_await: GCC 12 mishandles
  // those.
  if constexpr (std::is_void_v<Params>) {
    const auto arm = dispatch::make_arm([&client, &fn] { return fn(client); });
    co_return co_await arm.run(api::params_envelope(std::move(params)));
  } else {
    // A coroutine of its own, so that the params outlive the client's call,
    // which may read them to its end.
    using Outcome = std::invoke_result_t<Fn&, const CloudClient&, const Params&>;
    const auto arm =
        dispatch::make_arm<Params>([&client, &fn](Params p) -> Outcome { co_return co_await fn(client, p); });
    co_return co_await arm.run(api::params_envelope(api::cloud_params(std::move(params))));
  }
}

// The table keeps the arm long after registration, so access and fn are captured by value. The
// lambda is no coroutine itself: it copies both into with_client's parameters, so a running call
// doesn't depend on the arm's captures.
template <class Params = void, class Fn>
dispatch::Arm cloud_arm(const std::shared_ptr<const CloudAccess>& access, Fn fn) {
  return {api::ReplyKind::Unary,
          [access, fn](api::CallEnvelope call) { return with_client<Params>(access, fn, std::move(call.params)); }};
}

// The key as stored: trimmed; refused when empty or holding white space.
Result<std::string> checked_key(std::string_view key) {
  // For example, "  abc123\n" is stored as "abc123", while "abc 123" is refused because the space
  // is still there after trimming. A key of blanks alone trims to nothing and gets the paste-first
  // text.
  auto trimmed = text::trim(key);
  if (trimmed.empty()) return fail(std::string(paste_key_first));
  for (char c : trimmed)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      return fail(std::string(key_has_spaces));
  return std::string(trimmed);
}

// The reference p stays valid across the await because the lambda coroutine in with_client owns
// the params until this call completes.
rt::Awaitable<Result<api::VaultStatus>> put_api_key(const CloudClient& client, const api::PutKeyParams& p) {
  // The key is checked before the client is used, so a refused key causes no request.
  auto key = checked_key(p.key);
  if (!key) co_return fail(std::move(key.error()));
  co_return co_await client.put_api_key(p.provider, std::move(*key), p.authorized_devices);
}

rt::Awaitable<Result<api::BillingLink>> checkout(const CloudClient& client, const api::CheckoutParams& p) {
  // The kind must come with its own field: {kind: subscription, packs: 3} has no plan, so both
  // flags are false and it is refused without a request.
  const bool subscription = p.kind == "subscription" && p.plan;
  const bool credits = p.kind == "credits" && p.packs;
  if (!subscription && !credits) co_return fail(std::string(checkout_expected));
  // The order is built anew so that just the field belonging to the kind is sent on. With {kind:
  // credits, packs: 3} and a stray plan, packs is copied and plan keeps its default.
  api::CheckoutParams order{.kind = p.kind};
  if (subscription) order.plan = p.plan;
  else order.packs = p.packs;
  co_return co_await client.checkout(order);
}

rt::Awaitable<Result<api::AgentLoginStart>> connect_agent(const CloudClient& client,
                                                          std::shared_ptr<const CloudLogins> logins, std::string kind,
                                                          const api::DevicesParams& p) {
  // Both cases count as unavailable: no sign-ins bound yet, and a bound record whose start
  // function is empty. Calling an empty std::function would throw.
  if (!logins || !logins->start) co_return fail(std::string(cloud_logins_unavailable));
  // This has to come before the next line, which moves kind away; here kind is copied. The
  // hand-over also takes its own copy of the client, so it can store the login after this call and
  // its client are gone.
  auto hand_over = cloud_login_hand_over(client, kind, p.authorized_devices);
  co_return co_await logins->start(std::move(kind), std::move(hand_over));
}

// The repo name is passed on as a string view, so p is taken by value: the frame then owns the
// text until the listing is done.
rt::Awaitable<Result<std::vector<api::BranchEntry>>> list_cloud_branches(std::shared_ptr<const CloudAccess> access,
                                                                         proto::ListCloudBranchesRepo p) {
  auto found = access->client();
  if (!found) co_return fail(signed_out());
  const CloudClient client = std::move(*found);
  co_return co_await client.list_branches(p.repo);
}

}  // namespace

Result<void> register_cloud_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<const CloudAccess> access,
                                    std::shared_ptr<const graph::LateLink<CloudLogins>> logins) {
  using C = const CloudClient&;
  // Makes the function for one agent kind. The inner lambda isn't a coroutine; it passes kind and
  // the bound sign-ins by value to connect_agent, whose frame keeps them alive. A null logins link
  // is treated like an unbound one.
  auto connect = [logins](std::string kind) {
    return [logins, kind](C c, const api::DevicesParams& p) -> rt::Awaitable<Result<api::AgentLoginStart>> {
      return connect_agent(c, logins ? logins->get() : nullptr, kind, p);
    };
  };
  std::pair<Method, dispatch::Arm> arms[] = {
      {Method::CloudStatus, cloud_arm(access, [](C c) { return c.status(); })},
      {Method::CloudEnable, cloud_arm(access, [](C c) { return c.enable(); })},
      {Method::CloudDelete, cloud_arm(access, [](C c) { return c.remove(); })},
      {Method::CloudSessions, cloud_arm(access, [](C c) { return c.sessions(); })},
      {Method::CloudSessionSleep,
       cloud_arm<api::ChatParams>(access, [](C c, const api::ChatParams& p) { return c.sleep_session(p.chat_id); })},
      {Method::CloudSessionWake,
       cloud_arm<api::ChatParams>(access, [](C c, const api::ChatParams& p) { return c.wake_session(p.chat_id); })},
      {Method::CloudSessionDelete,
       cloud_arm<api::ChatParams>(access, [](C c, const api::ChatParams& p) { return c.delete_session(p.chat_id); })},
      {Method::CloudUsage,
       cloud_arm<api::UsageParams>(access, [](C c, const api::UsageParams& p) { return c.usage(p); })},
      {Method::BillingStatus, cloud_arm(access, [](C c) { return c.billing(); })},
      {Method::BillingPortal, cloud_arm(access, [](C c) { return c.portal(); })},
      {Method::BillingCheckout, cloud_arm<api::CheckoutParams>(access, checkout)},
      {Method::VaultStatus, cloud_arm(access, [](C c) { return c.vault(); })},
      {Method::VaultPutApiKey, cloud_arm<api::PutKeyParams>(access, put_api_key)},
      {Method::VaultAuthorize, cloud_arm<api::ProviderParams>(access, [](C c, const api::ProviderParams& p) {
         return c.authorize(p.provider, p.authorized_devices);
       })},
      {Method::VaultDisconnect,
       cloud_arm<api::ProviderParams>(access,
                                      [](C c, const api::ProviderParams& p) { return c.disconnect(p.provider); })},
      {Method::VaultRevokeDevice,
       cloud_arm<api::DeviceParams>(access,
                                    [](C c, const api::DeviceParams& p) { return c.revoke_device(p.device_id); })},
      {Method::VaultConnectCodex, cloud_arm<api::DevicesParams>(access, connect("codex"))},
      {Method::VaultConnectClaude, cloud_arm<api::DevicesParams>(access, connect("claude-code"))},
      {Method::GithubConnectStart, cloud_arm<api::DevicesParams>(access, [](C c, const api::DevicesParams& p) {
         return c.github_connect_start(p.authorized_devices);
       })},
      {Method::GithubConnectPoll,
       cloud_arm<api::FlowParams>(access,
                                  [](C c, const api::FlowParams& p) { return c.github_connect_poll(p.flow_id); })},
      {Method::ListCloudBranches,
       dispatch::make_arm<proto::ListCloudBranchesRepo>(
           [access](proto::ListCloudBranchesRepo p) { return list_cloud_branches(access, std::move(p)); })},
  };
  // The first method the table refuses ends the registration with that error. Arms added before it
  // are not taken back here.
  for (auto& [method, arm] : arms)
    if (auto added = table.add(method, std::move(arm)); !added) return added;
  return {};
}

}  // namespace tessarin::engine::cloud
