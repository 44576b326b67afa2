#include "engine/dispatch/rpc_service.hpp"

#include <array>
#include <span>

#include "base/json/redact.hpp"
#include "base/log/log.hpp"
#include "engine/dispatch/bound_check.hpp"
#include "engine/dispatch/relay.hpp"
#include "engine/dispatch/routing.hpp"

namespace tessarin::engine::dispatch {

namespace {

constexpr std::string_view log_target = "tessarin_engine::rpc";

CallResult refuse(std::string_view text) { return rpc::rpc_fail(rpc::RpcError::message(std::string(text))); }

// What a method answers when this engine has no arm for it: the text of its
// domain's absent component, else unknown method.
CallResult family_absent(const api::MethodInfo& info) {
  switch (info.family) {
    case api::MethodFamily::Automations: return refuse(automations_unavailable);
    case api::MethodFamily::RemotePeers:
    case api::MethodFamily::RemoteAccess: return refuse(remote_access_local_only);
    case api::MethodFamily::Auth: return refuse(auth_unavailable);
    // The Cloud arms refuse every call while no Cloud client exists.
    case api::MethodFamily::Cloud: return refuse(cloud_needs_sign_in);
    default: return rpc::rpc_fail(rpc::RpcError::unknown_method(std::string(info.name)));
  }
}

bool is_cloud_account(std::string_view target, const RegistryView* registry) {
  if (target == "cloud") return true;
  if (!registry) return false;
  for (const auto& d : registry->devices())
    if (d.id == target) return std::ranges::find(d.capabilities, "cloud-account") != d.capabilities.end();
  return false;
}

// A copy of the params for a call that this engine answers on the Cloud's
// behalf: it runs here, so the target goes, with the members named.
json::Value local_copy(const json::Value& params, std::span<const std::string_view> drop) {
  json::Object out;
  for (const auto& m : params.as_object().entries) {
    if (m.key == "targetDeviceId") continue;
    if (std::ranges::find(drop, std::string_view(m.key)) != drop.end()) continue;
    out.entries.push_back(m);
  }
  return out;
}

rt::Awaitable<CallResult> run_here(std::shared_ptr<RpcService> self, const api::MethodInfo& info,
                                   api::CallEnvelope call);

// What a listing answered for the Cloud account as a whole leaves out.
constexpr std::array<std::string_view, 3> placeless_members = {"chatId", "spaceId", "path"};

// The call for a "cloud" or "cloud-…" target, or none when the Cloud
// handling declines it (a Cloud machine is then reached like any device).
// What needs the Cloud goes to its router.
rt::Awaitable<std::optional<CallResult>> route_to_cloud(std::shared_ptr<RpcService> self, const api::MethodInfo& info,
                                                        const std::string& target, json::Value& params) {
  const auto& s = self->services();
  const bool models = info.method == api::Method::ListModels;
  const bool account_call = target == "cloud" && info.has(api::T_AgentAccount);
  if (account_call || models || info.method == api::Method::ListHarnesses) {
    if (!s.cloud) co_return refuse(cloud_needs_sign_in);
    auto here = local_copy(params, {});
    if (account_call) co_return co_await s.cloud->agent_account_call(info, std::move(here));
    if (!models) co_return co_await s.cloud->list_harnesses();
    auto refusal = co_await s.cloud->models_refusal(params);
    if (refusal) co_return refuse(*refusal);
    co_return co_await run_here(self, info, api::params_envelope(std::move(here)));
  }
  if (!is_cloud_account(target, s.registry.get())) co_return std::nullopt;
  if (info.method == api::Method::ListSkills || info.method == api::Method::ListCommands)
    co_return co_await run_here(self, info, api::params_envelope(local_copy(params, placeless_members)));
  co_return refuse("Cloud itself isn't a machine \u2014 open a session");
}

rt::Awaitable<CallResult> run_here(std::shared_ptr<RpcService> self, const api::MethodInfo& info,
                                   api::CallEnvelope call) {
  const auto& s = self->services();
  if (info.has(api::T_AccountChange) && s.reset_voice_sessions) s.reset_voice_sessions();

  const auto* arm = s.methods->arm(info.method);
  if (!arm) co_return family_absent(info);
  auto outcome = co_await arm->run(std::move(call));
  if (!outcome && outcome.error().kind == rpc::RpcErrorKind::BadParams)
    LOG_DEBUG(log_target, "rpc: bad params", {"method", info.name}, {"error", json::redact_values(outcome.error().detail)});
  co_return outcome;
}

// A stream of a method whose callers wait for {"ok":{"stream":true}} opens
// with it, whether it runs here or on another device.
CallResult marked(const api::MethodInfo& info, CallResult outcome) {
  if (outcome && info.has(api::T_OpensWithOk))
    if (auto* stream = std::get_if<rpc::ReplyStreamPtr>(&*outcome)) (*stream)->opens_with_ok = true;
  return outcome;
}

rt::Awaitable<CallResult> dispatch(std::shared_ptr<RpcService> self, Call call) {
  const auto& s = self->services();
  if (!call.method) co_return rpc::rpc_fail(rpc::RpcError::unknown_method(std::move(call.name)));
  const auto& info = *call.method;
  auto& route = call.route;

  // A chat that only a paired computer knows runs there.
  std::optional<std::string> filled;
  if (info.routed()) filled = fill_target_device(route, s.registry.get(), s.remote_peers.get());
  if (filled) route.target = json::Value(*filled);
  stamp_agent_origin(call, s.device_id);
  if (auto refusal = check_mesh_gate(info, route, s.registry.get(), s.remote_peers.get())) co_return refuse(*refusal);
  const BoundJudges judges{s.agent_bounds.get(), s.session_approvals.get(), s.automation_bounds.get(),
                           s.attachment_bounds.get()};
  if (auto refusal = co_await check_bounds(call, judges)) co_return refuse(*refusal);

  if (info.routed()) {
    if (auto target = routed_target(route, s.device_id)) {
      if (call.stays_here) co_return refuse(stays_here_refusal);
      if (*target == "cloud" || is_cloud_machine(*target)) {
        if (auto answered = co_await route_to_cloud(self, info, *target, call.params)) co_return std::move(*answered);
      }
      // The other device reads the params as they came, with what it must
      // know besides: the target that this device found for the chat and,
      // for an agent sign-in (which runs there while this device serves the
      // browser side), who asked.
      auto& params = call.params.as_object();
      if (filled) params.set("targetDeviceId", json::Value(std::move(*filled)));
      std::optional<std::string> login_id;
      if (info.has(api::T_LoginRelay)) {
        if (const auto* id = params.find("loginId"); id && id->is_string()) login_id = id->as_string();
        params.set("requesterDeviceId", json::Value(s.device_id));
      }
      RelayLinks links{s.remote_peers.get(), s.registry.get(), s.device_room.get(), s.clock};
      auto outcome = co_await forward_to_device(links, *target, info, std::move(call.params));
      if (info.has(api::T_LoginRelay) && s.login_relays) {
        DeviceCall call_device = [self, links, device = *target](const api::MethodInfo& method,
                                                                 json::Value forwarded) -> rt::Awaitable<CallResult> {
          co_return co_await forward_to_device(links, device, method, std::move(forwarded));
        };
        outcome = co_await s.login_relays->after_forward(info, std::move(login_id), std::move(*target),
                                                          std::move(outcome), std::move(call_device));
      }
      co_return marked(info, std::move(outcome));
    }
  }
  if (s.remote_peers && info.method == api::Method::Mutate) {
    // A chat or space that lives on a paired computer is changed there.
    auto routed = co_await s.remote_peers->route_mutate(call, s.registry.get(), call.stays_here);
    if (routed) {
      if (!*routed) co_return rpc::rpc_fail(call_failure(routed->error()));
      co_return std::move(**routed);
    }
  }
  auto outcome = co_await run_here(self, info, std::move(call));
  // The list watches take in the rows of the paired computers.
  if (s.remote_peers && outcome && info.peer_rows != api::PeerRows::None)
    if (auto* stream = std::get_if<rpc::ReplyStreamPtr>(&*outcome))
      *stream = s.remote_peers->merged_watch(info.peer_rows, std::move(*stream));
  co_return marked(info, std::move(outcome));
}

}  // namespace

std::shared_ptr<RpcService> RpcService::create(DispatchServices services) {
  return std::make_shared<RpcService>(std::move(services));
}

rt::Awaitable<CallResult> RpcService::handle_call(Call call) {
  return dispatch(shared_from_this(), std::move(call));
}

}  // namespace tessarin::engine::dispatch
