#include "engine/dispatch/routing.hpp"

#include "base/text/utf8.hpp"

namespace tessarin::engine::dispatch {

namespace {

const std::string* text_member(const json::Value& object, std::string_view key) {
  const auto* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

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

std::optional<std::string> fill_target_device(const RegistryView* registry, const RemotePeers* peers,
                                              const json::Value& params) {
  if (!peers || !params.is_object() || params.find("targetDeviceId")) return std::nullopt;
  const auto* chat_id = text_member(params, "chatId");
  if (!chat_id) return std::nullopt;
  auto host = peers->chat_host(*chat_id);
  if (!host) return std::nullopt;
  // A chat of the account's own devices is left to its arm, which reaches
  // the hosting device by its own means.
  if (registry && registry->chat_row(*chat_id)) return std::nullopt;
  return host;
}

void stamp_agent_origin(json::Value& params, std::string_view this_device) {
  if (!params.is_object()) return;
  auto* origin = params.as_object().find("agentOrigin");
  if (!origin || !origin->is_object()) return;
  const auto* device = origin->find("deviceId");
  if (device && device->is_string()) return;
  origin->as_object().set("deviceId", json::Value(this_device));
}

std::optional<std::string> check_mesh_gate(const api::MethodInfo& method, const json::Value& params,
                                           const RegistryView* registry, const RemotePeers* peers) {
  if (method.mesh == api::MeshCheck::None) return std::nullopt;
  const auto* origin_object = params.find("agentOrigin");
  const auto* origin = origin_object ? text_member(*origin_object, "deviceId") : nullptr;
  if (!origin) return std::nullopt;

  std::optional<std::string> target;
  switch (method.mesh) {
    case api::MeshCheck::None:
      return std::nullopt;
    case api::MeshCheck::SteerOrRun: {
      const auto* command = params.find("command");
      const auto* kind = command ? text_member(*command, "kind") : nullptr;
      if (!kind || (*kind != "steer" && *kind != "run")) return std::nullopt;
      [[fallthrough]];
    }
    case api::MeshCheck::Always:
      if (const auto* t = text_member(params, "targetDeviceId")) target = *t;
      else if (const auto* chat = text_member(params, "chatId")) target = chat_host_device(*chat, registry, peers);
      break;
    case api::MeshCheck::CreateChat: {
      const auto* op = text_member(params, "op");
      if (!op || *op != "createChat") return std::nullopt;
      const auto* cloud = params.find("cloud");
      if (cloud && cloud->is_bool() && cloud->as_bool()) return std::nullopt;
      if (const auto* t = text_member(params, "deviceId")) target = *t;
      break;
    }
  }
  if (!target || *target == *origin || is_cloud_machine(*target)) return std::nullopt;

  const auto name = device_display_name(*target, registry, peers);
  const auto mesh = registry ? registry->mesh_settings() : proto::MeshSettings{};
  if (auto verdict = mesh.check_remote_start(*target, name); !verdict) return verdict.error().message();
  return std::nullopt;
}

std::optional<std::string> routed_target(const json::Value& params, std::string_view this_device) {
  const auto* target = text_member(params, "targetDeviceId");
  if (!target || *target == this_device) return std::nullopt;
  return *target;
}

}  // namespace tessarin::engine::dispatch
