// The one sender of the providers' usage and refresh requests: every way a
// request can fail becomes a `ProbeError`, with one warning in the log that
// names the provider and step and never the request's credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"

namespace tessarin::engine::agent_accounts {

inline constexpr std::chrono::seconds probe_request_limit{8};

using ProbeResult = std::expected<json::Value, ProbeError>;

// Follows no redirect (the request carries a credential) and has the
// accounts' 8-second limit unless the request names its own.
rt::Awaitable<ProbeResult> send_probe_request(http::Client& client, http::Request request, std::string_view provider,
                                              std::string_view step);
// Logs the answer's top-level keys; always `schema`.
ProbeError shape_error(std::string_view provider, const json::Value& value);
// A Retry-After value in seconds: a decimal number, or an HTTP date (the
// seconds until it, 0 once past).
std::optional<std::uint64_t> retry_after_secs(std::string_view value, std::int64_t now_ms);

}  // namespace tessarin::engine::agent_accounts
