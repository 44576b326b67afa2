// The small replies about this engine and its settings: `EngineInfo` (which
// a paired device also reads back when it connects), the remote access
// status, the import state of an older local store, the commit-credit
// setting, a relayed sign-in callback, chat titles, the title settings and
// one chunk of an attachment.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

enum class WorkspaceScope : std::uint8_t { Local, Synced, Development };
TESSARIN_JSON_ENUM(WorkspaceScope, (Local, "local"), (Synced, "synced"), (Development, "development"));

// The engine's identity and capability tags.
struct EngineInfo {
  std::string device_id;
  WorkspaceScope workspace_scope = WorkspaceScope::Local;
  std::optional<std::string> cursor_sdk_version;
  std::vector<std::string> capabilities;
  friend bool operator==(const EngineInfo&, const EngineInfo&) = default;
};
TESSARIN_JSON_RECORD(EngineInfo, "EngineInfo",
  (device_id, "deviceId", required),
  (workspace_scope, "workspaceScope", required),
  (cursor_sdk_version, "cursorSdkVersion", default_absent),
  (capabilities, "capabilities", defaulted, skip_default));

struct RemoteAccessStatus {
  bool enabled = false;
  std::string bind;  // "lan", "tailnet", "all" or an IP address
  std::uint16_t port = 0;
  bool listening = false;
  std::vector<std::string> addresses;
  std::optional<std::string> fingerprint;  // of this device's link key
  bool tailnet = false;
  bool advertised = false;
  std::optional<std::string> error;  // the listener's last failure
  friend bool operator==(const RemoteAccessStatus&, const RemoteAccessStatus&) = default;
};
TESSARIN_JSON_RECORD(RemoteAccessStatus, "RemoteAccessStatus",
  (enabled, "enabled", required),
  (bind, "bind", required),
  (port, "port", required),
  (listening, "listening", required),
  (addresses, "addresses", required),
  (fingerprint, "fingerprint", optional, write_null),
  (tailnet, "tailnet", required),
  (advertised, "advertised", required),
  (error, "error", default_absent));

struct LocalImportState {
  std::uint64_t available_chats = 0;
  std::uint64_t available_spaces = 0;
  bool imported_before = false;
  friend bool operator==(const LocalImportState&, const LocalImportState&) = default;
};
TESSARIN_JSON_RECORD(LocalImportState, "LocalImportState",
  (available_chats, "availableChats", required),
  (available_spaces, "availableSpaces", required),
  (imported_before, "importedBefore", required));

struct CommitCreditState {
  bool enabled = false;
  bool cloud = false;
  friend bool operator==(const CommitCreditState&, const CommitCreditState&) = default;
};
TESSARIN_JSON_RECORD(CommitCreditState, "CommitCreditState", (enabled, "enabled", required), (cloud, "cloud", required));

// How the waiting sign-in answered a relayed browser callback.
struct AgentLoginCallbackResult {
  std::uint16_t status = 0;
  std::optional<std::string> location;  // where the answer redirected to
  friend bool operator==(const AgentLoginCallbackResult&, const AgentLoginCallbackResult&) = default;
};
TESSARIN_JSON_RECORD(AgentLoginCallbackResult, "AgentLoginCallbackResult",
  (status, "status", required),
  (location, "location", default_absent));

struct ChatTitleResult {
  std::string title;
  std::optional<std::string> previous;
  friend bool operator==(const ChatTitleResult&, const ChatTitleResult&) = default;
};
TESSARIN_JSON_RECORD(ChatTitleResult, "ChatTitleResult",
  (title, "title", required),
  (previous, "previous", optional, write_null));

// The agent and model that write chat titles, both written (null when unset).
struct TitleSettingsView {
  std::optional<proto::HarnessKind> harness;
  std::optional<std::string> model;
  friend bool operator==(const TitleSettingsView&, const TitleSettingsView&) = default;
};
TESSARIN_JSON_RECORD(TitleSettingsView, "TitleSettingsView",
  (harness, "harness", optional, write_null),
  (model, "model", optional, write_null));

struct AttachmentChunk {
  std::string name;
  std::string mime_type;
  std::string data;  // the chunk's bytes in base64
  std::uint64_t next_offset = 0;
  bool done = false;
  friend bool operator==(const AttachmentChunk&, const AttachmentChunk&) = default;
};
TESSARIN_JSON_RECORD(AttachmentChunk, "AttachmentChunk",
  (name, "name", required),
  (mime_type, "mimeType", required),
  (data, "data", required),
  (next_offset, "nextOffset", required),
  (done, "done", required));

}  // namespace tessarin::api
