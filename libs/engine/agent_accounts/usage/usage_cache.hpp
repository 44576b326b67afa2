// The usage cache: the last usage snapshot of every saved login, or why its
// last probe failed, with the back-off each failure imposes; kept in memory
// by the accounts service and in `agent-accounts/usage-cache.json`.
//
// Records and pure functions; `UsageState` holds the cache, the probes in
// flight and the refreshes in flight, each behind its own short lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/accounts/agent_accounts_reply.hpp"
#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_accounts {

struct UsageSnapshot {
  std::vector<api::AgentUsageWindow> windows;
  std::optional<std::string> plan_label;
  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};
TESSARIN_JSON_RECORD(UsageSnapshot, "UsageSnapshot", (windows, "windows", required),
                     (plan_label, "planLabel", optional));

namespace probe {
struct Unauthorized {
  std::uint16_t status = 401;
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
TESSARIN_JSON_RECORD(Unauthorized, "Unauthorized", (status, "status", required));
struct RateLimited {
  std::optional<std::uint64_t> retry_after_secs;
  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
TESSARIN_JSON_RECORD(RateLimited, "RateLimited", (retry_after_secs, "retryAfterSecs", optional, write_null));
struct Http {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_secs;
  friend bool operator==(const Http&, const Http&) = default;
};
TESSARIN_JSON_RECORD(Http, "Http", (status, "status", required),
                     (retry_after_secs, "retryAfterSecs", optional, write_null));
struct Network {
  bool timeout = false;
  friend bool operator==(const Network&, const Network&) = default;
};
TESSARIN_JSON_RECORD(Network, "Network", (timeout, "timeout", required));
struct Schema {
  friend bool operator==(const Schema&, const Schema&) = default;
};
TESSARIN_JSON_RECORD(Schema, "Schema");
enum class NoCredentialsReason : std::uint8_t { ApiKey, Missing, KeyExpired, Unsupported };
TESSARIN_JSON_ENUM(NoCredentialsReason, (ApiKey, "api-key"), (Missing, "missing"), (KeyExpired, "key-expired"),
                   (Unsupported, "unsupported"));
struct NoCredentials {
  NoCredentialsReason why = NoCredentialsReason::Missing;
  friend bool operator==(const NoCredentials&, const NoCredentials&) = default;
};
TESSARIN_JSON_RECORD(NoCredentials, "NoCredentials", (why, "why", required));
struct UntrustedEndpoint {
  friend bool operator==(const UntrustedEndpoint&, const UntrustedEndpoint&) = default;
};
TESSARIN_JSON_RECORD(UntrustedEndpoint, "UntrustedEndpoint");
}  // namespace probe

struct ProbeError : std::variant<probe::Unauthorized, probe::RateLimited, probe::Http, probe::Network, probe::Schema,
                                 probe::NoCredentials, probe::UntrustedEndpoint> {
  using variant::variant;
  friend bool operator==(const ProbeError& a, const ProbeError& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNION(ProbeError, "ProbeError", "kind", (probe::Unauthorized, "unauthorized"),
                    (probe::RateLimited, "rate-limited"), (probe::Http, "http"), (probe::Network, "network"),
                    (probe::Schema, "schema"), (probe::NoCredentials, "no-credentials"),
                    (probe::UntrustedEndpoint, "untrusted-endpoint"));

struct UsageEntry {
  std::optional<UsageSnapshot> usage;
  std::optional<std::int64_t> fetched_at;
  std::optional<ProbeError> error;
  std::int64_t checked_at = 0;
  std::optional<std::int64_t> retry_at;
  std::optional<std::string> credentials;
  friend bool operator==(const UsageEntry&, const UsageEntry&) = default;
};
TESSARIN_JSON_RECORD(UsageEntry, "UsageEntry", (usage, "usage", optional), (fetched_at, "fetchedAt", optional),
                     (error, "error", optional), (checked_at, "checkedAt", defaulted),
                     (retry_at, "retryAt", optional), (credentials, "credentials", optional));

using UsageEntries = std::map<std::string, UsageEntry>;

struct UsageCacheFile {
  UsageEntries entries;
  friend bool operator==(const UsageCacheFile&, const UsageCacheFile&) = default;
};
TESSARIN_JSON_RECORD(UsageCacheFile, "UsageCacheFile", (entries, "entries", defaulted));

// "<harness id>:<accountKey>".
std::string usage_cache_key(proto::HarnessKind harness, std::string_view account_key);
std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir);
// Any failure gives an empty cache.
UsageEntries load_usage_cache(const std::filesystem::path& data_dir);
// Failures are logged ("agent usage cache write failed") and swallowed.
void save_usage_cache(const std::filesystem::path& data_dir, const UsageEntries& entries);

std::int64_t usage_backoff_secs(const ProbeError& error);
std::string_view probe_class_name(const ProbeError& error);
// The list's text for a login whose last probe failed; none for a login
// without the token a probe needs.
std::optional<std::string> usage_error_text(proto::HarnessKind harness, const std::optional<std::string>& store_key,
                                            bool active, const UsageEntry& entry, std::int64_t now_ms);

// The cache and what is in flight, shared by the list builds.
struct UsageState {
  std::mutex cache_mutex;
  UsageEntries cache;
  std::mutex in_flight_mutex;
  std::set<std::string> in_flight;
  std::mutex refreshing_mutex;
  std::set<std::string> refreshing;
};

}  // namespace tessarin::engine::agent_accounts
