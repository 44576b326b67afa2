#include "engine/remote_peers/peer_rows.hpp"

#include <unordered_set>

#include "api/watch_items/registry_rows.hpp"
#include "base/json/codec.hpp"
#include "base/json/members.hpp"

namespace tessarin::engine::remote_peers {

namespace {

// Whether one element reads as our own row record of that kind.
bool row_reads(RowKind kind, const json::Value& row) {
  switch (kind) {
    case RowKind::Devices: return json::read_parsed<api::DeviceEntry>(row).has_value();
    case RowKind::Spaces: return json::read_parsed<api::SpaceEntry>(row).has_value();
    case RowKind::Chats: return json::read_parsed<api::ChatRowReply>(row).has_value();
    case RowKind::Sessions: return json::read_parsed<api::SessionEntry>(row).has_value();
  }
  return false;
}

}  // namespace

std::string_view row_key(RowKind kind) { return kind == RowKind::Sessions ? "chatId" : "id"; }

std::optional<json::Array> read_host_rows(RowKind kind, const json::Value& item, std::string_view host_id) {
  if (!item.is_array()) return std::nullopt;
  json::Array out;
  for (const auto& row : item.as_array()) {
    if (!row_reads(kind, row)) return std::nullopt;
    const auto* device = json::string_member(row, "deviceId");
    if (device && *device == host_id) out.push_back(row);
  }
  return out;
}

std::optional<std::optional<json::Value>> read_host_device(const json::Value& item, std::string_view host_id) {
  if (!item.is_array()) return std::nullopt;
  std::optional<json::Value> mine;
  for (const auto& row : item.as_array()) {
    if (!row_reads(RowKind::Devices, row)) return std::nullopt;
    const auto* id = json::string_member(row, "id");
    if (!mine && id && *id == host_id) mine = row;
  }
  return mine;
}

std::optional<api::EngineInfo> read_engine_info(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  json::Value copy = answer;
  if (auto* scope = copy.as_object().find("workspaceScope")) {
    // Older engines write "sync", or the scope as an object's only key.
    if (scope->is_object() && scope->as_object().size() == 1)
      *scope = json::Value(std::string(scope->as_object().entries.front().key));
    if (scope->is_string() && scope->as_string() == "sync") *scope = json::Value("synced");
  }
  auto info = json::read_parsed<api::EngineInfo>(std::move(copy));
  if (!info) return std::nullopt;
  return std::move(*info);
}

json::Value host_device_record(const remote::KnownHost& host, const std::optional<json::Value>& reported,
                               const std::optional<api::EngineInfo>& info, std::int64_t now_ms) {
  std::optional<api::DeviceEntry> device;
  if (reported)
    if (auto read = json::read_parsed<api::DeviceEntry>(*reported)) device = std::move(*read);
  api::DeviceEntry out;
  if (info) out.capabilities = info->capabilities;
  else if (device) out.capabilities = device->capabilities;
  std::erase(out.capabilities, "direct-link-host");
  out.capabilities.emplace_back("direct-link-host");
  out.id = host.id;
  out.name = host.name;
  out.platform = device ? device->platform : "unknown";
  out.created_at = registry::registry_time(static_cast<std::int64_t>(host.paired_at) * 1000);
  if (device) out.version = device->version;
  if (info && info->cursor_sdk_version) out.cursor_sdk_version = info->cursor_sdk_version;
  else if (device) out.cursor_sdk_version = device->cursor_sdk_version;
  out.last_seen_at = registry::registry_time(now_ms);
  return json::to_value(out);
}

json::Array merge_by_key(const json::Array& local, const json::Array& peers, std::string_view key) {
  json::Array out = local;
  if (peers.empty()) return out;
  std::unordered_set<std::string> keys;
  for (const auto& row : local)
    if (const auto* k = json::string_member(row, key)) keys.insert(*k);
  for (const auto& row : peers) {
    const auto* k = json::string_member(row, key);
    if (k && keys.contains(*k)) continue;
    out.push_back(row);
  }
  return out;
}

}  // namespace tessarin::engine::remote_peers
