/*
 * Turns two providers' JSON into AgentUsageWindow lists, leaving out any window that has no usable
 * percentage. claude_windows looks up fixed keys with fixed labels, while codex_windows picks the
 * label from the window's length through label_for_seconds. Both divide the percentage by 100 and
 * read the reset time through reset_time and json_timestamp. A result without windows becomes
 * nullopt, not an empty list.
 */
#include "proto/usage_windows.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "base/time/rfc3339.hpp"

namespace tessarin::proto {

namespace {

// A missing or unreadable time gives nullopt, and the window is still listed, just without a reset
// time.
std::optional<UtcTime> reset_time(const json::Value& window, std::string_view key) {
  auto at = json_timestamp(window.find(key));
  if (!at) return std::nullopt;
  return UtcTime{*at};
}

// The bounds are 5 and 28 days, so lengths near a week or a month still get the right word: 18,000
// seconds is "Session", 604,800 is "Week" and 2,592,000 is "Month". Zero and negative lengths fall
// under "Session".
std::string_view label_for_seconds(std::int64_t seconds) {
  if (seconds < 432'000) return "Session";
  if (seconds < 2'419'200) return "Week";
  return "Month";
}

std::optional<Timestamp> from_seconds(std::int64_t seconds) {
  // A Timestamp counts nanoseconds in 64 bits.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Checked before the conversion, which multiplies by 1,000,000,000 and would overflow beyond
  // about 9.2 billion seconds either way.
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return Timestamp(std::chrono::seconds(seconds));
}

}  // namespace

std::optional<Timestamp> json_timestamp(const json::Value* value) {
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case json::Kind::Int: return from_seconds(value->as_int());
    case json::Kind::UInt:
      // Must come before the cast, which would turn larger values negative and make them pass as
      // times before 1970.
      if (value->as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return from_seconds(static_cast<std::int64_t>(value->as_uint()));
    case json::Kind::String: {
      auto parsed = parse_rfc3339(value->as_string());
      if (!parsed) return std::nullopt;
      return *parsed;
    }
    default: return std::nullopt;
  }
}

namespace usage {

std::optional<std::vector<AgentUsageWindow>> claude_windows(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  std::vector<AgentUsageWindow> windows;
  // This order, not the order in the JSON, fixes the order of the result: Session before Week.
  for (auto [key, label] : {std::pair{"five_hour", "Session"}, std::pair{"seven_day", "Week"}}) {
    const json::Value* window = value.find(key);
    if (!window || !window->is_object()) continue;
    auto utilization = json::number_member(*window, "utilization");
    if (!utilization) continue;
    // A utilization of 42.5 becomes 0.425.
    windows.push_back({label, static_cast<float>(*utilization / 100.0), reset_time(*window, "resets_at")});
  }
  if (windows.empty()) return std::nullopt;
  return windows;
}

std::optional<CodexUsage> codex_windows(const json::Value& value) {
  const json::Value* limits = value.find("rate_limit");
  if (!limits || !limits->is_object()) return std::nullopt;
  CodexUsage usage;
  for (const char* key : {"primary_window", "secondary_window"}) {
    const json::Value* window = limits->find(key);
    if (!window || !window->is_object()) continue;
    auto used = json::number_member(*window, "used_percent");
    if (!used) continue;
    // Seconds of a window: an integer as given (negative too); an integer
    // beyond the signed range, a float or anything else counts as 0.
    const auto seconds = json::int_member(*window, "limit_window_seconds").value_or(0);
    usage.windows.push_back({std::string(label_for_seconds(seconds)),
                             static_cast<float>(*used / 100.0), reset_time(*window, "reset_at")});
  }
  // A plan type alone isn't enough: without a window the plan is not even read.
  if (usage.windows.empty()) return std::nullopt;
  const json::Value* plan = value.find("plan_type");
  if (plan && plan->is_string()) usage.plan_label = chatgpt_plan_label(plan->as_string());
  return usage;
}

std::optional<std::string> chatgpt_plan_label(std::optional<std::string_view> plan) {
  // An empty name would otherwise leave the bare prefix as the label.
  if (!plan || plan->empty()) return std::nullopt;
  return "ChatGPT " + text::upper_first(*plan);
}

}  // namespace usage

}  // namespace tessarin::proto
