// The registry's chats, spaces, devices and sessions as the RPC shows them:
// a chat row (the reply of ForkSideChat and an entry of WatchChats) and the
// entries of WatchSpaces, WatchDevices and WatchSessions. Chats, spaces and
// sessions take their members from the registry's own field lists, with
// times as RFC 3339 text; each member's rule for absence (left out, or
// written as null) is the declaration's.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/watch_items/time_text.hpp"
#include "base/json/record.hpp"
#include "doc/records/run_request.hpp"
#include "doc/registry/row_forms.hpp"
#include "doc/registry/tables.hpp"

namespace tessarin::api {

using ChatRowReply = registry::ChatFields<doc::ChatConfig, TimeText>;
TESSARIN_JSON_RECORD(ChatRowReply, "ChatRowReply",
  (id, "id", required),
  (device_id, "deviceId", required),
  (title, "title", optional, write_null),
  (archived, "archived", required),
  (cwd, "cwd", optional, write_null),
  (branch, "branch", optional, write_null),
  (checkout_id, "checkoutId", optional, write_null),
  (source_context, "sourceContext", default_absent),
  (config, "config", optional, write_null),
  (last_message_preview, "lastMessagePreview", optional, write_null),
  (last_message_at, "lastMessageAt", optional, write_null),
  (created_at, "createdAt", required),
  (harness_session_id, "harnessSessionId", default_absent),
  (harness_session_cwd, "harnessSessionCwd", default_absent),
  (harness_session_harness, "harnessSessionHarness", default_absent),
  (space_id, "spaceId", default_absent),
  (last_seen_at, "lastSeenAt", default_absent),
  (room_gen, "roomGen", default_absent),
  (parent_chat_id, "parentChatId", default_absent));

using SpaceEntry = registry::SpaceFields<TimeText>;
TESSARIN_JSON_RECORD(SpaceEntry, "SpaceEntry",
  (id, "id", required),
  (device_id, "deviceId", required),
  (path, "path", required),
  (name, "name", default_absent),
  (git_detected, "gitDetected", required),
  (git_checked_at, "gitCheckedAt", default_absent),
  (checkout_id, "checkoutId", default_absent),
  (repository_id, "repositoryId", default_absent),
  (github_repo, "githubRepo", default_absent),
  (created_at, "createdAt", required));

struct DeviceEntry {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<TimeText> last_seen_at;
  std::optional<TimeText> created_at;
  std::optional<std::string> version;
  std::optional<std::string> cursor_sdk_version;
  std::vector<std::string> capabilities;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};
TESSARIN_JSON_RECORD(DeviceEntry, "DeviceEntry",
  (id, "id", required),
  (name, "name", required),
  (platform, "platform", required),
  (last_seen_at, "lastSeenAt", optional, write_null),
  (created_at, "createdAt", optional, write_null),
  (version, "version", default_absent),
  (cursor_sdk_version, "cursorSdkVersion", default_absent),
  (capabilities, "capabilities", defaulted, skip_default));

using SessionEntry = registry::SessionFields<TimeText>;
TESSARIN_JSON_RECORD(SessionEntry, "SessionEntry",
  (last_turn_outcome, "lastTurnOutcome", default_absent),
  (terminal_activity, "terminalActivity", default_absent),
  (last_completed_turn, "lastCompletedTurn", optional, write_null),
  (chat_id, "chatId", required),
  (device_id, "deviceId", required),
  (status, "status", required),
  (started_at, "startedAt", optional, write_null),
  (updated_at, "updatedAt", required),
  (running_subagents, "runningSubagents", required));

ChatRowReply chat_row_reply(const registry::Chat& chat);
SpaceEntry space_entry(const registry::Space& space);
DeviceEntry device_entry(const registry::Device& device);
SessionEntry session_entry(const registry::Session& session);

}  // namespace tessarin::api
