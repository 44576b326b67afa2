// The JSON forms of the rows of the registry tables "chats", "spaces",
// "devices" and "sessions", and of the records those rows embed: a chat's
// source context, a session's activity word, its terminal activity with the
// program status it reports.
//
// Reading is strict about what it knows (a required key missing, a value of
// the wrong type, a number out of range or an unknown word fails the row)
// and skips keys it does not know. Plain values, safe to read from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "doc/records/turn_outcome.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::registry {

using doc::NativeTurnOutcome;
using proto::UtcTime;

// The activity of a chat's agent session, a "sessions" row's "status".
enum class ChatActivity : std::uint8_t { Idle, Working, AwaitingInput, Errored };
TESSARIN_JSON_ENUM(ChatActivity, (Idle, "idle"), (Working, "working"), (AwaitingInput, "awaitingInput"),
                   (Errored, "errored"));
using SessionStatus = ChatActivity;

enum class ProgramState : std::uint8_t { Idle, Working, Done, Blocked, Error };
TESSARIN_JSON_ENUM(ProgramState, (Idle, "idle"), (Working, "working"), (Done, "done"), (Blocked, "blocked"),
                   (Error, "error"));

enum class ProgramWaitKind : std::uint8_t { Permission, Question, Auth };
TESSARIN_JSON_ENUM(ProgramWaitKind, (Permission, "permission"), (Question, "question"), (Auth, "auth"));

// A status report of a program running in a terminal.
struct ProgramStatus {
  std::string id;
  ProgramState state = ProgramState::Idle;
  std::optional<ProgramWaitKind> kind;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> message;
  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};
TESSARIN_JSON_RECORD(ProgramStatus, "ProgramStatus",
  (id, "id", required),
  (state, "state", required),
  (kind, "kind", default_absent),
  (progress, "progress", default_absent),
  (app, "app", default_absent),
  (title, "title", default_absent),
  (message, "message", default_absent));

// A terminal's latest report.
struct TerminalActivity {
  std::string terminal_id;
  ProgramStatus report;
  UtcTime updated_at;
  friend bool operator==(const TerminalActivity&, const TerminalActivity&) = default;
};
TESSARIN_JSON_RECORD(TerminalActivity, "TerminalActivity",
  (terminal_id, "terminalId", required),
  (report, "report", required),
  (updated_at, "updatedAt", required));

// Where a conversation was last observed to run.
struct ConversationSourceContext {
  std::string checkout_id;
  std::string repo_root;
  std::string cwd;
  std::string branch;
  std::optional<std::string> head_sha;
  UtcTime observed_at;
  friend bool operator==(const ConversationSourceContext&, const ConversationSourceContext&) = default;
};
TESSARIN_JSON_RECORD(ConversationSourceContext, "ConversationSourceContext",
  (checkout_id, "checkoutId", required),
  (repo_root, "repoRoot", required),
  (cwd, "cwd", required),
  (branch, "branch", required),
  (head_sha, "headSha", optional),
  (observed_at, "observedAt", required));

// The fields of a "chats" row, in the row's key order. One list serves two
// records: `RawChat`, the row as stored (the configuration kept as the JSON
// given, times as milliseconds), and the registry's typed `Chat` (tables.hpp),
// which has the configuration read and times as time points.
template <class Config, class Time>
struct ChatFields {
  std::string id;
  std::string device_id;
  std::optional<std::string> title;
  bool archived = false;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_id;
  std::optional<ConversationSourceContext> source_context;
  std::optional<Config> config;
  std::optional<std::string> last_message_preview;
  std::optional<Time> last_message_at;
  Time created_at{};
  std::optional<std::string> harness_session_id;
  std::optional<std::string> harness_session_cwd;
  std::optional<std::string> harness_session_harness;
  std::optional<std::string> space_id;
  std::optional<Time> last_seen_at;
  std::optional<std::uint32_t> room_gen;
  std::optional<std::string> parent_chat_id;
  friend bool operator==(const ChatFields&, const ChatFields&) = default;
};

// A "chats" row. `config` is kept as the JSON given: it is read by its own
// tolerant rule (a configuration from a newer peer costs only itself).
using RawChat = ChatFields<json::Value, std::int64_t>;
TESSARIN_JSON_RECORD_WITH(RawChat, "RawChat", write_nulls,
  (id, "id", required),
  (device_id, "deviceId", required),
  (title, "title", optional),
  (archived, "archived", defaulted),
  (cwd, "cwd", optional),
  (branch, "branch", optional),
  (checkout_id, "checkoutId", optional),
  (source_context, "sourceContext", optional),
  (config, "config", optional),
  (last_message_preview, "lastMessagePreview", optional),
  (last_message_at, "lastMessageAt", optional),
  (created_at, "createdAt", defaulted),
  (harness_session_id, "harnessSessionId", optional),
  (harness_session_cwd, "harnessSessionCwd", optional),
  (harness_session_harness, "harnessSessionHarness", optional),
  (space_id, "spaceId", optional),
  (last_seen_at, "lastSeenAt", optional),
  (room_gen, "roomGen", optional),
  (parent_chat_id, "parentChatId", optional));

// The fields of a "spaces" row, as for chats: `RawSpace` with times as
// milliseconds, the registry's `Space` (tables.hpp) with time points.
template <class Time>
struct SpaceFields {
  std::string id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<Time> git_checked_at;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> github_repo;
  Time created_at{};
  friend bool operator==(const SpaceFields&, const SpaceFields&) = default;
};

using RawSpace = SpaceFields<std::int64_t>;
TESSARIN_JSON_RECORD_WITH(RawSpace, "RawSpace", write_nulls,
  (id, "id", required),
  (device_id, "deviceId", required),
  (path, "path", required),
  (name, "name", optional),
  (git_detected, "gitDetected", defaulted),
  (git_checked_at, "gitCheckedAt", optional),
  (checkout_id, "checkoutId", optional),
  (repository_id, "repositoryId", optional),
  (github_repo, "githubRepo", optional),
  (created_at, "createdAt", defaulted));

struct RawDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> version;
  std::optional<std::string> cursor_sdk_version;
  std::optional<std::string> cursor_sdk_engine_version;
  std::vector<std::string> capabilities;
  friend bool operator==(const RawDevice&, const RawDevice&) = default;
};
TESSARIN_JSON_RECORD_WITH(RawDevice, "RawDevice", write_nulls,
  (id, "id", required),
  (name, "name", required),
  (platform, "platform", required),
  (last_seen_at, "lastSeenAt", optional),
  (created_at, "createdAt", optional),
  (version, "version", optional),
  (cursor_sdk_version, "cursorSdkVersion", optional),
  (cursor_sdk_engine_version, "cursorSdkEngineVersion", optional),
  (capabilities, "capabilities", defaulted));

// The fields of a "sessions" row (keys in the row's declaration order), as
// for chats: `RawSession` with times as milliseconds, the registry's
// `Session` (tables.hpp) with time points.
template <class Time>
struct SessionFields {
  std::optional<NativeTurnOutcome> last_turn_outcome;
  std::optional<TerminalActivity> terminal_activity;
  std::optional<std::string> last_completed_turn;
  std::string chat_id;
  std::string device_id;
  ChatActivity status = ChatActivity::Idle;
  std::optional<Time> started_at;
  Time updated_at{};
  std::uint32_t running_subagents = 0;
  friend bool operator==(const SessionFields&, const SessionFields&) = default;
};

using RawSession = SessionFields<std::int64_t>;
TESSARIN_JSON_RECORD_WITH(RawSession, "RawSession", write_nulls,
  (last_turn_outcome, "lastTurnOutcome", optional),
  (terminal_activity, "terminalActivity", optional),
  (last_completed_turn, "lastCompletedTurn", optional),
  (chat_id, "chatId", required),
  (device_id, "deviceId", required),
  (status, "status", required),
  (started_at, "startedAt", optional),
  (updated_at, "updatedAt", defaulted),
  (running_subagents, "runningSubagents", defaulted));

}  // namespace tessarin::registry
