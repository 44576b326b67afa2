// The items of the watch streams over the engine's own state: upload
// transfers in progress, the self-updater's status, the connectivity of the
// registry room and of each open chat's room, and the sign-in state. Each
// item is a whole snapshot.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

// `done` and `total` count the same unit.
struct TransferEntry {
  std::string upload_id;
  std::string file_name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const TransferEntry&, const TransferEntry&) = default;
};
TESSARIN_JSON_RECORD(TransferEntry, "TransferEntry",
  (upload_id, "uploadId", required),
  (file_name, "fileName", required),
  (done, "done", required),
  (total, "total", required));

// The engine's own update.
struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::int64_t> checked_at;  // wall-clock milliseconds of the last check
  std::optional<std::string> error;        // the last check's failure
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
TESSARIN_JSON_RECORD(UpdateStatus, "UpdateStatus",
  (current_version, "currentVersion", required),
  (latest_version, "latestVersion", default_absent),
  (update_available, "updateAvailable", required),
  (checked_at, "checkedAt", default_absent),
  (error, "error", default_absent));

enum class ConnectivityState : std::uint8_t { Disabled, Offline, Reconnecting, Connected };
TESSARIN_JSON_ENUM(ConnectivityState, (Disabled, "disabled"), (Offline, "offline"), (Reconnecting, "reconnecting"),
                   (Connected, "connected"));

enum class ChatSyncState : std::uint8_t { Local, Waiting, Connecting, Synced, Offline, StorageError, Unknown };
TESSARIN_JSON_ENUM(ChatSyncState, (Local, "local"), (Waiting, "waiting"), (Connecting, "connecting"),
                   (Synced, "synced"), (Offline, "offline"), (StorageError, "storageError"), (Unknown, "unknown"));

// One open chat's room, as WatchConnectivity shows it.
struct ChatConnectivity {
  std::string chat_id;
  ChatSyncState sync_state{};
  bool connected = false;
  // Sync carries the chat's commands now: live with nothing to push.
  bool delivery_live = false;
  std::uint64_t pending_pushes = 0;
  friend bool operator==(const ChatConnectivity&, const ChatConnectivity&) = default;
};
TESSARIN_JSON_RECORD(ChatConnectivity, "ChatConnectivity",
  (chat_id, "chatId", required),
  (sync_state, "syncState", required),
  (connected, "connected", required),
  (delivery_live, "deliveryLive", required),
  (pending_pushes, "pendingPushes", required));

// How this engine reaches the account's registry room and each open chat's
// room: the item WatchConnectivity streams. "retryAtMs" (wall milliseconds
// of the next join attempt, 0 when none waits) is always written,
// "lastFailure" only when there is one.
struct Connectivity {
  ConnectivityState state{};
  std::int64_t retry_at_ms = 0;
  std::optional<std::string> last_failure;  // the last join's error
  std::vector<ChatConnectivity> chats;      // by chat id
  friend bool operator==(const Connectivity&, const Connectivity&) = default;
};
TESSARIN_JSON_RECORD(Connectivity, "Connectivity",
  (state, "state", required),
  (retry_at_ms, "retryAtMs", required),
  (last_failure, "lastFailure", default_absent),
  (chats, "chats", required));

// The signed-in user, all three members always written.
struct SignInUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const SignInUser&, const SignInUser&) = default;
};
TESSARIN_JSON_RECORD(SignInUser, "SignInUser",
  (id, "id", required),
  (email, "email", required),
  (name, "name", optional, write_null));

namespace sign_in {

struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
TESSARIN_JSON_RECORD(SignedOut, "SignedOut");

// Signed in, but the account has no organisation yet.
struct NeedsOrganization {
  SignInUser user;
  friend bool operator==(const NeedsOrganization&, const NeedsOrganization&) = default;
};
TESSARIN_JSON_RECORD(NeedsOrganization, "NeedsOrganization", (user, "user", required));

struct SignedIn {
  SignInUser user;
  std::optional<std::string> org_id;
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
TESSARIN_JSON_RECORD(SignedIn, "SignedIn", (user, "user", required), (org_id, "orgId", optional, write_null));

}  // namespace sign_in

struct SignInState : std::variant<sign_in::SignedOut, sign_in::NeedsOrganization, sign_in::SignedIn> {
  using variant::variant;
  friend bool operator==(const SignInState& a, const SignInState& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNION(SignInState, "SignInState", "state",
  (sign_in::SignedOut, "signedOut"), (sign_in::NeedsOrganization, "needsOrganization"),
  (sign_in::SignedIn, "signedIn"));

}  // namespace tessarin::api
