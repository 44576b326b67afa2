// The replies of the agent and harness methods that no lower layer declares:
// the update state of an agent program (`HarnessUpdate`), an agent sign-in
// started or polled (`AgentLoginStart`, `AgentLoginPoll`) and a pairing offer
// (`PairingOffer`).
//
// The other replies of these methods are written straight from the records
// that already exist: `harness::Skill` (ListSkills), `doc::SlashCommand`
// (ListCommands), `harness::Model` (ListModels) and `harness::HarnessInfo`
// (the harness list); the engine passes them to serialize_response.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

using proto::HarnessKind;

enum class HarnessUpdateErrorKind : std::uint8_t { Check, Install };
TESSARIN_JSON_ENUM(HarnessUpdateErrorKind, (Check, "check"), (Install, "install"));

enum class HarnessUpdateSource : std::uint8_t { Npm, Homebrew, Cargo, Vendor, ManagedByTessarin, Unknown };
TESSARIN_JSON_ENUM(HarnessUpdateSource, (Npm, "npm"), (Homebrew, "homebrew"), (Cargo, "cargo"), (Vendor, "vendor"),
                   (ManagedByTessarin, "managed-by-tessarin"), (Unknown, "unknown"));

enum class HarnessUpdatePolicy : std::uint8_t { Notify, AutoWhenIdle, Off };
TESSARIN_JSON_ENUM(HarnessUpdatePolicy, (Notify, "notify"), (AutoWhenIdle, "auto-when-idle"), (Off, "off"));

enum class HarnessUpdatePhase : std::uint8_t {
  Dormant,
  Checking,
  Current,
  Available,
  WaitingForIdle,
  Preparing,
  Downloading,
  Installing,
  Verifying,
  Updated,
  ManualActionRequired,
  Failed,
};
TESSARIN_JSON_ENUM(HarnessUpdatePhase, (Dormant, "dormant"), (Checking, "checking"), (Current, "current"),
                   (Available, "available"), (WaitingForIdle, "waiting-for-idle"), (Preparing, "preparing"),
                   (Downloading, "downloading"), (Installing, "installing"), (Verifying, "verifying"),
                   (Updated, "updated"), (ManualActionRequired, "manual-action-required"), (Failed, "failed"));

// Each member is left out when unknown, so the object may be empty.
struct HarnessUpdateProgress {
  std::optional<std::uint64_t> completed_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
  friend bool operator==(const HarnessUpdateProgress&, const HarnessUpdateProgress&) = default;
};
TESSARIN_JSON_RECORD(HarnessUpdateProgress, "HarnessUpdateProgress",
  (completed_bytes, "completedBytes", default_absent),
  (total_bytes, "totalBytes", default_absent),
  (message, "message", default_absent));

struct HarnessUpdateError {
  std::string message;
  bool retryable = false;
  HarnessUpdateErrorKind kind = HarnessUpdateErrorKind::Check;
  friend bool operator==(const HarnessUpdateError&, const HarnessUpdateError&) = default;
};
TESSARIN_JSON_RECORD(HarnessUpdateError, "HarnessUpdateError",
  (message, "message", required),
  (retryable, "retryable", required),
  (kind, "kind", required));

// The update state of one agent program.
struct HarnessUpdate {
  HarnessKind harness = HarnessKind::ClaudeCode;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> channel;
  HarnessUpdateSource source = HarnessUpdateSource::Unknown;
  HarnessUpdatePolicy policy = HarnessUpdatePolicy::Notify;
  HarnessUpdatePhase phase = HarnessUpdatePhase::Dormant;
  std::optional<HarnessUpdateProgress> progress;
  std::optional<std::int64_t> checked_at;  // milliseconds since the epoch
  std::optional<HarnessUpdateError> error;
  bool can_apply = false;
  std::optional<std::string> manual_command;
  friend bool operator==(const HarnessUpdate&, const HarnessUpdate&) = default;
};
TESSARIN_JSON_RECORD(HarnessUpdate, "HarnessUpdate",
  (harness, "harness", required),
  (installed_version, "installedVersion", default_absent),
  (latest_version, "latestVersion", default_absent),
  (channel, "channel", default_absent),
  (source, "source", required),
  (policy, "policy", required),
  (phase, "phase", required),
  (progress, "progress", default_absent),
  (checked_at, "checkedAt", default_absent),
  (error, "error", default_absent),
  (can_apply, "canApply", required),
  (manual_command, "manualCommand", default_absent));

enum class AgentLoginMode : std::uint8_t { PasteCode, Browser };
TESSARIN_JSON_ENUM(AgentLoginMode, (PasteCode, "paste-code"), (Browser, "browser"));

enum class AgentLoginStatus : std::uint8_t { Pending, Done, Error };
TESSARIN_JSON_ENUM(AgentLoginStatus, (Pending, "pending"), (Done, "done"), (Error, "error"));

// A started agent sign-in: the reply of StartAgentLogin and of the vault's
// Codex and Claude connections, and what the relaying side reads back from
// another device or the Cloud machine (read_agent_login_start). Read as an
// object or as an array of three or four values; `mode` as its text or as a
// one-key object {"browser": null}.
struct AgentLoginStart {
  std::string login_id;
  std::string url;
  AgentLoginMode mode = AgentLoginMode::Browser;
  std::optional<std::uint16_t> callback_port;
  friend bool operator==(const AgentLoginStart&, const AgentLoginStart&) = default;
};
TESSARIN_JSON_RECORD(AgentLoginStart, "AgentLoginStart",
  (login_id, "loginId", required),
  (url, "url", required),
  (mode, "mode", required),
  (callback_port, "callbackPort", default_absent));

struct AgentLoginPoll {
  AgentLoginStatus status = AgentLoginStatus::Pending;
  std::optional<std::string> message;  // the failure, on "error"
  std::optional<std::string> url;
  std::optional<std::uint16_t> callback_port;
  friend bool operator==(const AgentLoginPoll&, const AgentLoginPoll&) = default;
};
TESSARIN_JSON_RECORD(AgentLoginPoll, "AgentLoginPoll",
  (status, "status", required),
  (message, "message", default_absent),
  (url, "url", default_absent),
  (callback_port, "callbackPort", default_absent));

// The offer shown to pair another device with this host.
struct PairingOffer {
  std::string uri;  // a tessarin://pair link
  std::string code;
  std::uint64_t expires_at = 0;
  friend bool operator==(const PairingOffer&, const PairingOffer&) = default;
};
TESSARIN_JSON_RECORD(PairingOffer, "PairingOffer",
  (uri, "uri", required),
  (code, "code", required),
  (expires_at, "expiresAt", required));

}  // namespace tessarin::api
