#include "engine/dispatch/routing.hpp"

#include "base/text/utf8.hpp"

namespace tessarin::engine::dispatch {

namespace {

// The hosting device of a chat: the registry row's device when the row
// exists (a row without one gives none), else the paired hosts' report.
std::optional<std::string> chat_host_device(std::string_view chat_id, const RegistryView* registry,
                                            const RemotePeers* peers) {
  if (registry) {
    if (auto row = registry->chat_row(chat_id)) return row->device_id;
  }
  if (peers) return peers->chat_host(chat_id);
  return std::nullopt;
}

std::string device_display_name(std::string_view device_id, const RegistryView* registry, const RemotePeers* peers) {
  auto search = [&](const std::vector<DeviceSummary>& devices) -> std::optional<std::string> {
    for (const auto& d : devices)
      if (d.id == device_id) return d.name;
    return std::nullopt;
  };
  if (registry)
    if (auto name = search(registry->devices())) return *name;
  if (peers)
    if (auto name = search(peers->devices())) return *name;
  return std::string(text::first_chars(device_id, 8));
}

}  // namespace

bool is_cloud_machine(std::string_view device_id) noexcept {
  return device_id.size() > 5 && device_id.starts_with("cloud-");
}

std::optional<std::string> fill_target_device(const CallRoute& route, const RegistryView* registry,
                                              const RemotePeers* peers) {
  if (!peers || route.target || !route.chat_id) return std::nullopt;
  auto host = peers->chat_host(*route.chat_id);
  if (!host) return std::nullopt;
  // A chat of the account's own devices is left to its arm, which reaches
  // the hosting device by its own means.
  if (registry && registry->chat_row(*route.chat_id)) return std::nullopt;
  return host;
}

namespace {

// The origin of a call that came with an agent's credential.
void stamp_credential_origin(Call& call, const AgentCaller& agent, std::string_view this_device) {
  // The route holds what routing reads (the device); the chat is the
  // envelope's `agent` and the params'.
  call.route.agent_origin = api::OriginRoute{std::string(this_device)};
  // The agent door lets only an object or no params through.
  if (call.params.is_null()) {
    if (!call.method || call.method->agent != api::AgentUse::Caller) return;
    call.params = json::Value(json::Object{});
  }
  auto& params = call.params.as_object();
  json::Object origin;
  origin.set("deviceId", json::Value(this_device));
  origin.set("chatId", json::Value(agent.chat_id));
  params.set("agentOrigin", json::Value(std::move(origin)));
  if (call.method && call.method->agent == api::AgentUse::Caller) params.set("caller", json::Value(agent.chat_id));
}

}  // namespace

void stamp_agent_origin(Call& call, std::string_view this_device) {
  if (call.agent && (call.params.is_null() || call.params.is_object())) {
    stamp_credential_origin(call, *call.agent, this_device);
    return;
  }
  auto& origin = call.route.agent_origin;
  if (!origin || origin->device_id) return;
  // The route holds an origin only when the params are an object whose
  // `agentOrigin` is one.
  call.params.as_object().find("agentOrigin")->as_object().set("deviceId", json::Value(this_device));
  origin->device_id = std::string(this_device);
}

std::optional<std::string> check_mesh_gate(const api::MethodInfo& method, const CallRoute& route,
                                           const RegistryView* registry, const RemotePeers* peers) {
  if (method.mesh == api::MeshCheck::None) return std::nullopt;
  const auto* origin = route.agent_origin ? &route.agent_origin->device_id : nullptr;
  if (!origin || !*origin) return std::nullopt;

  std::optional<std::string> target;
  switch (method.mesh) {
    case api::MeshCheck::None:
      return std::nullopt;
    case api::MeshCheck::SteerOrRun:
      if (!route.command || !route.command->kind) return std::nullopt;
      [[fallthrough]];
    case api::MeshCheck::Always:
      if (const auto* t = route.target_device_id()) target = *t;
      else if (route.chat_id) target = chat_host_device(*route.chat_id, registry, peers);
      break;
    case api::MeshCheck::CreateChat:
      if (route.op != RoutedOp::CreateChat) return std::nullopt;
      if (route.cloud == true) return std::nullopt;
      target = route.device_id;
      break;
  }
  if (!target || *target == **origin || is_cloud_machine(*target)) return std::nullopt;

  const auto name = device_display_name(*target, registry, peers);
  const auto mesh = registry ? registry->mesh_settings() : proto::MeshSettings{};
  if (auto verdict = mesh.check_remote_start(*target, name); !verdict) return verdict.error().message();
  return std::nullopt;
}

std::optional<std::string> routed_target(const CallRoute& route, std::string_view this_device) {
  const auto* target = route.target_device_id();
  if (!target || *target == this_device) return std::nullopt;
  return *target;
}

}  // namespace tessarin::engine::dispatch
