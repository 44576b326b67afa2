// Codex error objects (the "error" of an error notification or of a failed
// turn): the text the user sees, the recognition of rejected credentials and
// of usage and rate limits, and the `limitReached` event that lets the
// session runtime wait for the limit's reset.
//
// Pure functions, safe from any thread; "now" is passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness::codex {

enum class CodexErrorClass : std::uint8_t { Credentials, UsageLimit, RateLimit, Other };

struct CodexErrorInfo {
  std::optional<std::string> kind;
  std::optional<std::uint64_t> http_status;
};

CodexErrorInfo codex_error_info(const json::Value& error);
CodexErrorClass classify_codex_error(const CodexErrorInfo& info);
// The latest reset (seconds since the epoch) of a rate-limit window that is
// used up, from the session's snapshot.
std::optional<std::int64_t> limit_reset_at(const json::Value* rate_limits);
// The user-facing text of an error object; `now_s` is the wall clock in
// seconds since the epoch.
std::string codex_error_text(const json::Value& error, const json::Value* rate_limits, std::int64_t now_s);
// `limitReached` for usage and rate limits, none otherwise.
std::optional<doc::AgentEvent> limit_reached(const json::Value& error, const json::Value* rate_limits);

// The clock's wall time in whole seconds since the epoch (0 before it).
std::int64_t wall_seconds(const rt::Clock& clock);

}  // namespace tessarin::harness::codex
