/*
 * Admission chooses a handler once, when a connection presents its authorization, while the doors
 * judge each call after that. An agent's door keeps only the credential's key and looks it up
 * again per call, so a revoke also ends connections already open. Both doors apply the same
 * refusal rules before passing the call on.
 */
#include "engine/dispatch/agent_door.hpp"

#include "api/mutate/mutate_ops.hpp"
#include "engine/dispatch/method_table.hpp"
#include "rpc/ipc_auth.hpp"

namespace tessarin::engine::dispatch {

namespace {

CallResult refuse(std::string text) { return rpc::rpc_fail(call_failure(Error(std::move(text)))); }

}  // namespace

std::string window_only_refusal(std::string_view what) {
  return std::string(what) + " is not available to agents: only the Tessarin window can do that";
}

std::optional<std::string> agent_refusal(const Call& call) {
  // A name no method has is answered "unknown method" further on.
  if (!call.method) return std::nullopt;
  const auto& info = *call.method;
  // The method's own column comes first, so a method closed to agents gets that answer whatever
  // its params look like.
  if (!api::agent_may_call(info.agent)) return window_only_refusal(info.name);
  if (!call.params.is_null() && !call.params.is_object())
    return std::string(info.name) + ": an agent's call takes its params as an object";
  if (info.method == api::Method::Mutate) {
    const auto& route = call.mutate_route();
    // The row look-up below dereferences the op, so a Mutate call whose route has none must end
    // here.
    if (!route.op) return std::string("Mutate: an agent's call names its op");
    if (!api::mutate_op_row(*route.op).agent) return window_only_refusal("Mutate " + std::string(api::mutate_op_name(*route.op)));
  }
  return std::nullopt;
}

rt::Awaitable<CallResult> AgentDoor::handle_call(Call call) {
  // This is a fresh copy of the entry, so a sandbox changed since the last call is already in the
  // mark set below.
  auto caller = credentials_->caller(key_);
  if (!caller) co_return refuse(std::string(agent_session_ended));
  if (auto refusal = agent_refusal(call)) co_return refuse(std::move(*refusal));
  call.agent = std::move(*caller);
  // The local copy keeps the next handler alive while this coroutine is suspended, even if the
  // door itself is dropped meanwhile.
  auto next = next_;
  co_return co_await next->handle_call(std::move(call));
}

rt::Awaitable<CallResult> AgentOriginHook::handle_call(Call call) {
  // A call without an origin passes unjudged by this hook, and one with it goes on without
  // `Call::agent` being set here.
  if (call.route.agent_origin)
    if (auto refusal = agent_refusal(call)) co_return refuse(std::move(*refusal));
  auto next = next_;
  co_return co_await next->handle_call(std::move(call));
}

rpc::Admission local_admission(std::shared_ptr<const std::string> window_token, std::shared_ptr<CallHandler> window,
                               std::shared_ptr<const AgentCredentials> agents) {
  return [window_token = std::move(window_token), window = std::move(window),
          agents = std::move(agents)](std::optional<std::string_view> authorization) -> std::shared_ptr<rpc::RpcHandler> {
    // The window's token is tried first and gets the bare chain, so its calls are never marked as
    // an agent's. With no credential store, it is the only token admitted.
    if (rpc::ipc_auth::bearer_matches(authorization, *window_token)) return window;
    if (!agents) return nullptr;
    auto presented = rpc::ipc_auth::bearer_token(authorization);
    if (!presented) return nullptr;
    auto key = agents->find(*presented);
    if (!key) return nullptr;
    return std::make_shared<AgentDoor>(agents, *key, window);
  };
}

}  // namespace tessarin::engine::dispatch
