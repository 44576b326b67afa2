// `SyncStatus`: how this engine's registry and chats are connected to the
// sync service. The chats' room objects and the resources report are
// written by the chat side as plain JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

// The registry room client's figures; null in the reply without a client.
struct RegistryRoomStatus {
  bool connected = false;
  bool synced = false;
  std::uint64_t last_pushed_ms = 0;
  std::uint64_t last_ack_ms = 0;
  std::uint64_t rejoins = 0;
  std::uint64_t probes = 0;
  std::uint64_t full_resyncs = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rejected = 0;
};
TESSARIN_JSON_RECORD(RegistryRoomStatus, "RegistryRoomStatus",
  (connected, "connected", required),
  (synced, "synced", required),
  (last_pushed_ms, "lastPushedMs", required),
  (last_ack_ms, "lastAckMs", required),
  (rejoins, "rejoins", required),
  (probes, "probes", required),
  (full_resyncs, "fullResyncs", required),
  (disconnects, "disconnects", required),
  (rejected, "rejected", required));

struct ChatSyncEntry {
  std::string chat_id;
  std::optional<json::Value> room;  // null: no room client
  std::string state;                // "local", "connecting", "synced", ...
};
TESSARIN_JSON_RECORD(ChatSyncEntry, "ChatSyncEntry",
  (chat_id, "chatId", required),
  (room, "room", nullable),
  (state, "state", required));

struct SyncStatusReply {
  std::string device_id;
  std::int64_t now_ms = 0;
  std::optional<json::Value> workspace;  // a RegistryRoomStatus, or null
  std::vector<ChatSyncEntry> chats;
  std::optional<json::Value> resources;
};
TESSARIN_JSON_RECORD(SyncStatusReply, "SyncStatusReply",
  (device_id, "deviceId", required),
  (now_ms, "nowMs", required),
  (workspace, "workspace", nullable),
  (chats, "chats", required),
  (resources, "resources", nullable));

// `ProbeSync`'s one param: whether params is an object whose "retry" is
// the boolean true. Anything else (missing, false, a text, params that are
// no object) asks for no retry; nothing here is refused.
inline bool probe_sync_retry(const json::Value& params) {
  if (!params.is_object()) return false;
  const auto* retry = params.find("retry");
  return retry && retry->is_bool() && retry->as_bool();
}

}  // namespace tessarin::api
