// The records of the agent-update methods: their params
// (`CheckHarnessUpdates`, `ApplyHarnessUpdate`, `CancelHarnessUpdate`,
// `DismissHarnessUpdate`, `SetHarnessUpdatePolicy`) and one agent's update
// state, the item `WatchHarnessUpdates` streams lists of.
//
// Plain records, declared once with their JSON form; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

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

enum class InstallSource : std::uint8_t { Npm, Homebrew, Cargo, Vendor, ManagedByTessarin, Unknown };
TESSARIN_JSON_ENUM(InstallSource, (Npm, "npm"), (Homebrew, "homebrew"), (Cargo, "cargo"), (Vendor, "vendor"),
                   (ManagedByTessarin, "managed-by-tessarin"), (Unknown, "unknown"));

enum class HarnessUpdateErrorKind : std::uint8_t { Check, Install };
TESSARIN_JSON_ENUM(HarnessUpdateErrorKind, (Check, "check"), (Install, "install"));

struct HarnessUpdateProgress {
  std::optional<std::uint64_t> completed_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
  friend bool operator==(const HarnessUpdateProgress&, const HarnessUpdateProgress&) = default;
};
TESSARIN_JSON_RECORD(HarnessUpdateProgress, "HarnessUpdateProgress",
  (completed_bytes, "completedBytes", default_absent), (total_bytes, "totalBytes", default_absent),
  (message, "message", default_absent));

struct HarnessUpdateError {
  std::string message;
  bool retryable = false;
  HarnessUpdateErrorKind kind = HarnessUpdateErrorKind::Check;
  friend bool operator==(const HarnessUpdateError&, const HarnessUpdateError&) = default;
};
TESSARIN_JSON_RECORD(HarnessUpdateError, "HarnessUpdateError",
  (message, "message", required), (retryable, "retryable", required), (kind, "kind", required));

// One agent kind's update state; absent optionals are left out.
struct HarnessUpdateState {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> channel;
  InstallSource source = InstallSource::Unknown;
  HarnessUpdatePolicy policy = HarnessUpdatePolicy::Notify;
  HarnessUpdatePhase phase = HarnessUpdatePhase::Dormant;
  std::optional<HarnessUpdateProgress> progress;
  std::optional<std::int64_t> checked_at;  // ms since the Unix epoch
  std::optional<HarnessUpdateError> error;
  bool can_apply = false;
  std::optional<std::string> manual_command;
  friend bool operator==(const HarnessUpdateState&, const HarnessUpdateState&) = default;
};
TESSARIN_JSON_RECORD(HarnessUpdateState, "HarnessUpdateState",
  (harness, "harness", required), (installed_version, "installedVersion", default_absent),
  (latest_version, "latestVersion", default_absent), (channel, "channel", default_absent),
  (source, "source", required), (policy, "policy", required), (phase, "phase", required),
  (progress, "progress", default_absent), (checked_at, "checkedAt", default_absent),
  (error, "error", default_absent), (can_apply, "canApply", required),
  (manual_command, "manualCommand", default_absent));

// `harness` absent: every agent (`CheckHarnessUpdates`); the apply and the
// cancel require it and say so themselves.
struct HarnessUpdateParams {
  std::optional<proto::HarnessKind> harness;
};
TESSARIN_JSON_RECORD(HarnessUpdateParams, "HarnessUpdateParams", (harness, "harness", default_absent));

// `version` absent: the version the agent's state offers.
struct DismissHarnessUpdateParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> version;
};
TESSARIN_JSON_RECORD(DismissHarnessUpdateParams, "DismissHarnessUpdateParams",
  (harness, "harness", required), (version, "version", default_absent));

struct SetHarnessUpdatePolicyParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  HarnessUpdatePolicy policy = HarnessUpdatePolicy::Notify;
};
TESSARIN_JSON_RECORD(SetHarnessUpdatePolicyParams, "SetHarnessUpdatePolicyParams",
  (harness, "harness", required), (policy, "policy", required));

struct ApplyHarnessUpdateReply {
  bool ok = true;
  std::string version;
};
TESSARIN_JSON_RECORD(ApplyHarnessUpdateReply, "ApplyHarnessUpdateReply", (ok, "ok", required),
  (version, "version", required));

struct CancelHarnessUpdateReply {
  bool cancelled = false;
};
TESSARIN_JSON_RECORD(CancelHarnessUpdateReply, "CancelHarnessUpdateReply", (cancelled, "cancelled", required));

}  // namespace tessarin::api
