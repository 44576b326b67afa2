// The registry tables "chats", "spaces", "devices" and "sessions": the
// records the rest of the engine works with, their writers (each queues at
// most one row operation) and their readers (which see this device's queued
// writes and skip a malformed row with a warning).
//
// The typed records are also what the RPC shows of the rows (a chat row is
// the reply of ForkSideChat and an entry of WatchChats; spaces, devices and
// sessions are the entries of their watches): their JSON form, declared
// here, has times as RFC 3339 text and each member's own rule for absence
// (left out, or written as null), unlike the stored rows' form.
//
// Every function runs with the replica's lock held by the caller and never
// waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doc/records/run_request.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/registry_time.hpp"
#include "doc/registry/row_forms.hpp"

namespace tessarin::registry {

using doc::ChatConfig;

// A chat as the registry's readers give it and its writer takes it: the
// fields of a "chats" row, typed.
using Chat = ChatFields<ChatConfig, RegistryTime>;
TESSARIN_JSON_RECORD(Chat, "ChatRowReply",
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

using Space = SpaceFields<RegistryTime>;
TESSARIN_JSON_RECORD(Space, "SpaceEntry",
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

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<RegistryTime> last_seen_at;
  std::optional<RegistryTime> created_at;
  std::optional<std::string> version;
  // Only when it was recorded by the engine version the device runs now.
  std::optional<std::string> cursor_sdk_version;
  std::vector<std::string> capabilities;
  friend bool operator==(const Device&, const Device&) = default;
};
TESSARIN_JSON_RECORD(Device, "DeviceEntry",
  (id, "id", required),
  (name, "name", required),
  (platform, "platform", required),
  (last_seen_at, "lastSeenAt", optional, write_null),
  (created_at, "createdAt", optional, write_null),
  (version, "version", default_absent),
  (cursor_sdk_version, "cursorSdkVersion", default_absent),
  (capabilities, "capabilities", defaulted, skip_default));

using Session = SessionFields<RegistryTime>;
TESSARIN_JSON_RECORD(Session, "SessionEntry",
  (last_turn_outcome, "lastTurnOutcome", default_absent),
  (terminal_activity, "terminalActivity", default_absent),
  (last_completed_turn, "lastCompletedTurn", optional, write_null),
  (chat_id, "chatId", required),
  (device_id, "deviceId", required),
  (status, "status", required),
  (started_at, "startedAt", optional, write_null),
  (updated_at, "updatedAt", required),
  (running_subagents, "runningSubagents", required));

struct RegistryRecords {
  std::vector<Device> devices;
  std::vector<Space> spaces;
  std::vector<Chat> chats;
  std::vector<Session> sessions;
};

// ---- Value builders ----
json::Value opt_str_value(const std::optional<std::string>& text);
json::Value opt_time_ms_value(const std::optional<RegistryTime>& time);

// ---- Raw row readers (one row's fields as a JSON object) ----
// A chat's "config" that does not read is dropped with a warning; the row
// still reads.
Result<RawChat> read_chat_row(json::Value fields);
Result<RawSpace> read_space_row(json::Value fields);
Result<RawDevice> read_device_row(json::Value fields);
Result<RawSession> read_session_row(json::Value fields);

// The row's fields as a JSON object, keys in name order.
json::Value fields_object(const RegistryRow& row);

// ---- Writers ----
void write_chat_row(RegistryDoc& doc, const Chat& chat);
void write_space_row(RegistryDoc& doc, const Space& space);
// Moves "lastSeenAt" forward only; false when the chat has no row.
bool mark_chat_seen(RegistryDoc& doc, std::string_view chat_id, RegistryTime at);
// Marks a chat seen at `now` when it has messages it was not seen after:
// no "lastSeenAt" yet, or one not later than "lastMessageAt". A chat
// without messages, or seen after its last one, is left as it is.
void mark_chat_seen_if_unread(RegistryDoc& doc, std::string_view chat_id, RegistryTime now);
// False when the space has no row.
bool stamp_space_git_fields(RegistryDoc& doc, std::string_view space_id, bool git_detected,
                            const std::optional<std::string>& checkout_id,
                            const std::optional<std::string>& repository_id,
                            const std::optional<std::string>& github_repo, RegistryTime checked_at);

// ---- Readers ----
std::vector<Chat> chat_rows(const RegistryDoc& doc);
std::optional<Chat> chat_row(const RegistryDoc& doc, std::string_view chat_id);
// A live "chats" row (as row_value gives it) read as chat_row reads it.
std::optional<Chat> chat_of_row(const RegistryRow& row);
std::vector<Space> space_rows(const RegistryDoc& doc);
std::optional<Space> space_row(const RegistryDoc& doc, std::string_view space_id);
std::vector<Device> device_rows(const RegistryDoc& doc);
std::vector<Session> sessions_table_rows(const RegistryDoc& doc);
// Devices, spaces, chats and sessions, each sorted by id (sessions by chat id).
RegistryRecords session_rows(const RegistryDoc& doc);

}  // namespace tessarin::registry
