// The store of saved logins ("slots"): one JSON file per login of an agent
// program under the private `agent-accounts` folder of the data folder, the
// naming rule of those files, and the safe write every file of the agent
// accounts goes through.
//
// Blocking calls without state of their own, safe from any thread. The
// store takes no lock: callers that read, decide and write hold the accounts
// lock of `AgentAccounts` around the whole sequence. Every write replaces its
// file atomically, so readers see the old or the new slot, never a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/json/record.hpp"
#include "api/accounts/agent_accounts_reply.hpp"
#include "base/json/value.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_accounts {

using proto::HarnessKind;

using AuthKind = api::AgentAuthKind;

// What the user sees of a saved login.
struct SlotProfile {
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  AuthKind auth_kind = AuthKind::OAuth;
  friend bool operator==(const SlotProfile&, const SlotProfile&) = default;
};
TESSARIN_JSON_RECORD(SlotProfile, "SlotProfile", (email, "email", required),
                     (display_name, "displayName", optional), (organization, "organization", optional),
                     (plan, "plan", optional), (auth_kind, "authKind", required));

// One saved login, one file named by its id.
struct Slot {
  std::string id;
  HarnessKind harness = HarnessKind::Mock;
  std::string account_key;
  SlotProfile profile;
  json::Value credentials;
  std::optional<json::Value> claude_config;
  std::int64_t saved_at = 0;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> store_key;
  friend bool operator==(const Slot&, const Slot&) = default;
};
TESSARIN_JSON_RECORD(Slot, "Slot", (id, "id", required), (harness, "harness", required),
                     (account_key, "accountKey", required), (profile, "profile", required),
                     (credentials, "credentials", required), (claude_config, "claudeConfig", optional),
                     (saved_at, "savedAt", required), (created_at, "createdAt", optional),
                     (store_key, "storeKey", optional));

// A login handed over by a sign-in or a reader of a live login, to be saved
// or listed. Without credentials it can be listed but is never saved.
struct CapturedLogin {
  std::string account_key;
  SlotProfile profile;
  std::optional<std::string> store_key;
  std::optional<json::Value> credentials;
  std::optional<json::Value> claude_config;
  // Whether this profile replaces the one of an existing slot of the account.
  bool replace_profile = true;
};

// The first 16 lowercase hex digits of SHA-256 of "<harness id>:<key>".
std::string slot_id(HarnessKind harness, std::string_view account_key);
// The first 12 lowercase hex digits of SHA-256 of the bytes: names a secret
// in an account key without storing it.
std::string short_hash(std::string_view bytes);
// Whether `id` has the form of a slot id: 16 digits or letters a to f.
bool well_formed_slot_id(std::string_view id);

// Creates the folder's ancestors (modes left to the umask) and the folder
// itself with 0700, and narrows an existing folder to 0700. A non-folder at
// the path fails. Errors are "io: " and the cause.
Result<void> ensure_private_dir(const std::filesystem::path& dir);
// `<data>/agent-accounts`, made private on every call.
Result<std::filesystem::path> agent_accounts_dir(const std::filesystem::path& data_dir);
// `<data>/agent-accounts/<harness id>`, made private on every call.
Result<std::filesystem::path> slot_dir(const std::filesystem::path& data_dir, HarnessKind harness);

// The harness's slots ordered by (createdAt, else savedAt; id). Unreadable
// folders and files, names not ending in ".json" and files that do not parse
// are left out silently.
std::vector<Slot> list_slots(const std::filesystem::path& data_dir, HarnessKind harness);
std::optional<Slot> read_slot(const std::filesystem::path& data_dir, HarnessKind harness, std::string_view id);
// Writes the slot's file. createdAt is kept from an existing file; a new
// slot sorts after every slot saved before it, even when the clock went back.
Result<void> save_slot(const std::filesystem::path& data_dir, Slot slot);
// As save_slot, but the file is only put in place: the returned file still
// has to be flushed before the save survives a power loss, so that a caller
// on a latency path can flush it while it does other work.
Result<tessarin::fs::PlacedFile> place_slot(const std::filesystem::path& data_dir, Slot slot);
// The slot a captured login becomes: its id by the naming rule, savedAt now.
Slot slot_from_capture(HarnessKind harness, const CapturedLogin& login, std::int64_t now_ms);

// The safe write of every file of the agent accounts: a temporary file
// ".<name>.<six random letters>.tmp" beside the target, created exclusively,
// given 0600 when `private_file` (else the target's own permission bits, or
// 0644 for a new file), flushed and renamed over the target. The target's
// folder must exist. A failure leaves the target unchanged and no temporary
// file behind.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file);
// A fresh temporary name of the safe write for a target named `file_name`.
std::string write_atomic_temp_name(std::string_view file_name);

// The refresh token and expiry (ms) of a Claude Code credentials document:
// "claudeAiOauth"."refreshToken" non-empty and "expiresAt" a whole number
// from 1 to 2^63 - 1; nothing otherwise.
std::optional<std::pair<std::string, std::int64_t>> claude_refresh_identity(const json::Value& credentials);

}  // namespace tessarin::engine::agent_accounts
