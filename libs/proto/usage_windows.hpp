// Provider rate-limit usage turned into the common list of windows
// ("Session", "Week", "Month") that account replies show: Claude Code's
// usage object (five-hour and seven-day windows) and Codex's rate-limit
// object (primary and secondary windows and a plan type). Also the timestamp
// reader both providers' JSON needs.
//
// Pure functions, safe from any thread. Unusable input gives nothing or
// drops the window concerned; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::proto {

struct AgentUsageWindow {
  std::string label;         // "Session", "Week" or "Month"
  float used_fraction = 0;   // percent / 100, not clamped
  std::optional<UtcTime> resets_at;
  friend bool operator==(const AgentUsageWindow&, const AgentUsageWindow&) = default;
};
TESSARIN_JSON_RECORD(AgentUsageWindow, "AgentUsageWindow", (label, "label", required),
                     (used_fraction, "usedFraction", required), (resets_at, "resetsAt", default_absent));

// An integer is seconds since the epoch (negative before 1970); a string is
// an RFC 3339 date-time converted to UTC; anything else, a float, or a time
// outside what a Timestamp holds gives nothing.
std::optional<Timestamp> json_timestamp(const json::Value* value);

namespace usage {

struct CodexUsage {
  std::vector<AgentUsageWindow> windows;
  std::optional<std::string> plan_label;
  friend bool operator==(const CodexUsage&, const CodexUsage&) = default;
};

std::optional<std::vector<AgentUsageWindow>> claude_windows(const json::Value& value);
std::optional<CodexUsage> codex_windows(const json::Value& value);
// "ChatGPT " and the name with its first character upper-cased; nothing for
// an empty or missing name.
std::optional<std::string> chatgpt_plan_label(std::optional<std::string_view> plan);

}  // namespace usage

}  // namespace tessarin::proto
