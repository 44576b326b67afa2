// The replies of the Cloud methods, as the Cloud edge gives them and the
// window reads them: the account's Cloud machine and sessions, credit
// usage, billing, the vault of agent credentials and the GitHub connection.
// Members are declared in their wire order; an absent optional is omitted,
// and a number that is not finite is written as null.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

// Used for the machine as a whole in CloudStatus and for each session in CloudSession, so a new
// state reaches both replies.
enum class CloudMachineState : std::uint8_t { Off, Provisioning, Starting, Ready, Sleeping, Stopping, Deleting, Error };
// The strings are the wire form, not the enumerators' names or numbers: an enumerator can be
// renamed freely while its string stays, but a new one needs its own entry here.
TESSARIN_JSON_ENUM(CloudMachineState, (Off, "off"), (Provisioning, "provisioning"), (Starting, "starting"),
                   (Ready, "ready"), (Sleeping, "sleeping"), (Stopping, "stopping"), (Deleting, "deleting"),
                   (Error, "error"));

// A default value writes state "off", both session counts 0 and available false, and leaves out
// the five optionals. The type doesn't tie `error` or `failed_action` to the Error state, so a
// reader tests each by itself.
struct CloudStatus {
  CloudMachineState state = CloudMachineState::Off;
  std::optional<std::string> device_id;
  std::optional<std::string> error;
  std::optional<std::string> failed_action;
  std::optional<std::int64_t> last_active_at;
  std::uint32_t awake_sessions = 0;
  std::uint32_t max_awake_sessions = 0;
  bool available = false;
  // Absent and 0 are different answers: without a value the key is left out, while a balance of 0
  // is written.
  std::optional<double> credits;
  // Compares every member, the activity time included, so two statuses that differ only in
  // last_active_at are unequal. A NaN in credits makes a status unequal even to itself.
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};
// These required members are not marked defaulted as some in cloud_params.hpp are, so the
// initialisers above serve values built in code and don't stand in for a missing key.
TESSARIN_JSON_RECORD(CloudStatus, "CloudStatus", (state, "state", required), (device_id, "deviceId", optional),
                     (error, "error", optional), (failed_action, "failedAction", optional),
                     (last_active_at, "lastActiveAt", optional), (awake_sessions, "awakeSessions", required),
                     (max_awake_sessions, "maxAwakeSessions", required), (available, "available", required),
                     (credits, "credits", optional));

// The three ids are required yet start empty, so code that builds a session must fill them. The
// repository and path may each be absent without the other.
struct CloudSession {
  std::string chat_id;
  std::string device_id;
  std::string space_id;
  std::optional<std::string> repo;
  std::optional<std::string> path;
  CloudMachineState state = CloudMachineState::Off;
  std::optional<std::string> error;
  std::optional<std::string> failed_action;
  std::optional<std::int64_t> last_active_at;
  std::int64_t created_at = 0;
  friend bool operator==(const CloudSession&, const CloudSession&) = default;
};
TESSARIN_JSON_RECORD(CloudSession, "CloudSession", (chat_id, "chatId", required), (device_id, "deviceId", required),
                     (space_id, "spaceId", required), (repo, "repo", optional), (path, "path", optional),
                     (state, "state", required), (error, "error", optional),
                     (failed_action, "failedAction", optional), (last_active_at, "lastActiveAt", optional),
                     (created_at, "createdAt", required));

// An empty list is still written, since only absent optionals are omitted; `available` is what
// tells an empty answer from an unavailable one. Equality follows the order of the list: the same
// sessions in another order compare unequal.
struct CloudSessions {
  std::vector<CloudSession> sessions;
  bool available = false;
  friend bool operator==(const CloudSessions&, const CloudSessions&) = default;
};
TESSARIN_JSON_RECORD(CloudSessions, "CloudSessions", (sessions, "sessions", required),
                     (available, "available", required));

// The day is kept as text and is not parsed or checked here.
struct CloudUsageDay {
  std::string day;
  double credits = 0;
  friend bool operator==(const CloudUsageDay&, const CloudUsageDay&) = default;
};
TESSARIN_JSON_RECORD(CloudUsageDay, "CloudUsageDay", (day, "day", required), (credits, "credits", required));

// `credits` is carried beside the days and not summed from them here: days of 1.5 and 2.5 with a
// total of 5 would be held as they are. Whoever fills the record keeps the figures in agreement.
struct CloudUsage {
  std::string from;
  std::string to;
  std::vector<CloudUsageDay> days;
  double credits = 0;
  double balance = 0;
  bool available = false;
  // Doubles are compared exactly, so a total reached as 0.1 + 0.2 differs from one given as 0.3.
  friend bool operator==(const CloudUsage&, const CloudUsage&) = default;
};
TESSARIN_JSON_RECORD(CloudUsage, "CloudUsage", (from, "from", required), (to, "to", required),
                     (days, "days", required), (credits, "credits", required), (balance, "balance", required),
                     (available, "available", required));

// The price is a whole number of cents, so 1999 stands for 19.99 and no rounding enters; credits
// are doubles and may be fractions.
struct BillingSubscription {
  std::string id;
  std::string name;
  std::uint32_t price_cents = 0;
  double monthly_credits = 0;
  // Text and not an enum, so a new status value needs no change to a table here.
  std::string status;
  std::int64_t period_end = 0;
  bool cancel_at_period_end = false;
  friend bool operator==(const BillingSubscription&, const BillingSubscription&) = default;
};
TESSARIN_JSON_RECORD(BillingSubscription, "BillingSubscription", (id, "id", required), (name, "name", required),
                     (price_cents, "priceCents", required), (monthly_credits, "monthlyCredits", required),
                     (status, "status", required), (period_end, "periodEnd", required),
                     (cancel_at_period_end, "cancelAtPeriodEnd", required));

// `total` is a member of its own and is not worked out from `monthly` and `extra`; a change to one
// of them in code must be carried into it by hand.
struct BillingCredits {
  double monthly = 0;
  double monthly_total = 0;
  std::optional<std::int64_t> monthly_ends_at;
  double extra = 0;
  double total = 0;
  friend bool operator==(const BillingCredits&, const BillingCredits&) = default;
};
TESSARIN_JSON_RECORD(BillingCredits, "BillingCredits", (monthly, "monthly", required),
                     (monthly_total, "monthlyTotal", required), (monthly_ends_at, "monthlyEndsAt", optional),
                     (extra, "extra", required), (total, "total", required));

// Has the same four leading members as BillingSubscription but is a separate type with its own
// record, so a renamed key must be changed in both.
struct BillingPlan {
  std::string id;
  std::string name;
  std::uint32_t price_cents = 0;
  double monthly_credits = 0;
  friend bool operator==(const BillingPlan&, const BillingPlan&) = default;
};
TESSARIN_JSON_RECORD(BillingPlan, "BillingPlan", (id, "id", required), (name, "name", required),
                     (price_cents, "priceCents", required), (monthly_credits, "monthlyCredits", required));

// Carries no id, since BillingStatus holds a single pack and not a list to choose from.
struct BillingPack {
  std::uint32_t price_cents = 0;
  double credits = 0;
  friend bool operator==(const BillingPack&, const BillingPack&) = default;
};
TESSARIN_JSON_RECORD(BillingPack, "BillingPack", (price_cents, "priceCents", required), (credits, "credits", required));

// Without a subscription the `plan` key is left out, while `credits`, `plans` and `pack` are
// written even when `available` is false, then with zeros and an empty list if left at their
// defaults.
struct BillingStatus {
  bool available = false;
  std::optional<BillingSubscription> plan;
  BillingCredits credits;
  std::vector<BillingPlan> plans;
  BillingPack pack;
  bool has_customer = false;
  friend bool operator==(const BillingStatus&, const BillingStatus&) = default;
};
TESSARIN_JSON_RECORD(BillingStatus, "BillingStatus", (available, "available", required), (plan, "plan", optional),
                     (credits, "credits", required), (plans, "plans", required), (pack, "pack", required),
                     (has_customer, "hasCustomer", required));

struct BillingLink {
  std::string url;
  friend bool operator==(const BillingLink&, const BillingLink&) = default;
};
TESSARIN_JSON_RECORD(BillingLink, "BillingLink", (url, "url", required));

// The same five names as CredentialProvider, as the vault writes them.
enum class VaultProvider : std::uint8_t { Codex, Claude, Github, AnthropicKey, OpenaiKey };
// The strings must stay equal to those of CredentialProvider. The two enums don't convert to each
// other, so a provider added to one has to be added to the other as well.
TESSARIN_JSON_ENUM(VaultProvider, (Codex, "codex"), (Claude, "claude"), (Github, "github"),
                   (AnthropicKey, "anthropic-key"), (OpenaiKey, "openai-key"));

// Shares the word "connected" with GithubConnectState, but the two are separate types with
// separate tables.
enum class VaultConnectionStatus : std::uint8_t { Connected, NeedsReconnect };
TESSARIN_JSON_ENUM(VaultConnectionStatus, (Connected, "connected"), (NeedsReconnect, "needsReconnect"));

// Has no member for the key that PutKeyParams takes, which keeps the secret out of this reply.
// `accounts` is a count and `account` an optional text; neither is derived from the other, nor is
// `has_active`.
struct VaultConnection {
  VaultProvider provider = VaultProvider::Codex;
  VaultConnectionStatus status = VaultConnectionStatus::Connected;
  std::vector<std::string> authorized_devices;
  std::optional<std::string> account;
  std::int64_t updated_at = 0;
  std::uint32_t accounts = 0;
  bool has_active = false;
  friend bool operator==(const VaultConnection&, const VaultConnection&) = default;
};
TESSARIN_JSON_RECORD(VaultConnection, "VaultConnection", (provider, "provider", required),
                     (status, "status", required), (authorized_devices, "authorizedDevices", required),
                     (account, "account", optional), (updated_at, "updatedAt", required),
                     (accounts, "accounts", required), (has_active, "hasActive", required));

// There is no separate revoked flag: test whether `revoked_at` holds a value, not whether it is
// above 0.
struct VaultDevice {
  std::string device_id;
  std::string kind;
  std::int64_t enrolled_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::string> parent_id;
  friend bool operator==(const VaultDevice&, const VaultDevice&) = default;
};
TESSARIN_JSON_RECORD(VaultDevice, "VaultDevice", (device_id, "deviceId", required), (kind, "kind", required),
                     (enrolled_at, "enrolledAt", required), (revoked_at, "revokedAt", optional),
                     (parent_id, "parentId", optional));

// Connections refer to devices by id strings, and nothing here checks that such an id appears in
// `devices`, so a lookup must allow for no match.
struct VaultStatus {
  std::vector<VaultConnection> connections;
  std::vector<VaultDevice> devices;
  bool available = false;
  std::optional<std::string> github_install_url;
  friend bool operator==(const VaultStatus&, const VaultStatus&) = default;
};
TESSARIN_JSON_RECORD(VaultStatus, "VaultStatus", (connections, "connections", required),
                     (devices, "devices", required), (available, "available", required),
                     (github_install_url, "githubInstallUrl", optional));

// `flow_id` has the same wire key as in FlowParams, which is how later calls name this flow. In
// GitHub's device flow the person enters the user code at the verification address while the
// client polls, waiting at least the interval between tries; here that is a length in seconds,
// while `expires_at` is a point in time.
struct GithubDeviceFlow {
  std::string flow_id;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval_secs = 0;
  std::int64_t expires_at = 0;
  friend bool operator==(const GithubDeviceFlow&, const GithubDeviceFlow&) = default;
};
TESSARIN_JSON_RECORD(GithubDeviceFlow, "GithubDeviceFlow", (flow_id, "flowId", required),
                     (user_code, "userCode", required), (verification_uri, "verificationUri", required),
                     (interval_secs, "intervalSecs", required), (expires_at, "expiresAt", required));

enum class GithubConnectState : std::uint8_t { Pending, Connected, Failed };
TESSARIN_JSON_ENUM(GithubConnectState, (Pending, "pending"), (Connected, "connected"), (Failed, "failed"));

// The state decides the outcome. The type lets `account` and `error` be present or absent in any
// state, so a reader must not take a missing error for success: a Pending answer may have neither.
struct GithubConnectProgress {
  GithubConnectState state = GithubConnectState::Pending;
  std::optional<std::string> account;
  std::optional<std::string> error;
  friend bool operator==(const GithubConnectProgress&, const GithubConnectProgress&) = default;
};
TESSARIN_JSON_RECORD(GithubConnectProgress, "GithubConnectProgress", (state, "state", required),
                     (account, "account", optional), (error, "error", optional));

}  // namespace tessarin::api
