// Reading the Codex app server's notifications: which thread one belongs to
// and how a method of another thread is treated, the bookkeeping of turn
// ids, and the readers of token usage, plans, rate limits and errors that
// turn a notification into agent events.
//
// Pure functions and one plain record (`TurnTracker`) owned by the session
// task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/codex/recent_ids.hpp"

namespace tessarin::harness::codex {

// What the session does with a notification of another thread.
enum class ChildClass : std::uint8_t { Subagent = 0, Ignore = 1, Own = 2 };

std::optional<std::string> notification_thread_id(std::string_view method, const json::Value& params);
ChildClass child_notification_class(std::string_view method);
// The text at "turn"."id", empty when absent.
std::string notification_turn_id(const json::Value& params);

// The turn in flight and the last 32 finished turns.
struct TurnTracker {
  RecentIds finished{32};
  std::optional<std::string> current;
  bool confirmed = false;

  void adopt(std::string_view id);
  bool accepts(std::string_view id) const;
  void finish(std::string_view id);
  bool is_finished(std::string_view id) const { return !id.empty() && finished.contains(id); }
};

std::optional<doc::AgentEvent> context_usage_event(const json::Value& params);
// The `usage` event of the last token count, when "last" is an object.
std::optional<doc::AgentEvent> last_usage_event(const json::Value& params);
// A todo `toolCall` "acp-plan" and its result; empty without a "plan" array.
std::vector<doc::AgentEvent> plan_events(const json::Value& params);
// Copies every key of "rateLimits" into the snapshot (created on first use).
void merge_rate_limits(std::optional<json::Value>& snapshot, const json::Value& params);

struct ErrorNotice {
  std::string message;
  bool will_retry = false;
};
ErrorNotice error_notice(const json::Value& params, const json::Value* rate_limits, std::int64_t now_s);
std::optional<doc::AgentEvent> limit_event(const json::Value& params, const json::Value* rate_limits);

// The message of "turn"."error" when it is present and not null.
std::optional<std::string> turn_error_message(const json::Value& params, const json::Value* rate_limits,
                                              std::int64_t now_s);
// The `limitReached` event "turn"."error" carries, if any.
std::optional<doc::AgentEvent> turn_limit_event(const json::Value& params, const json::Value* rate_limits);

// How a turn ended: the error for `done`, or none with the recorded
// message handed back (it becomes a notice).
struct TurnOutcome {
  std::optional<std::string> error;
  std::optional<std::string> notice;
};
TurnOutcome turn_outcome(const json::Value& params, std::optional<std::string> recorded, const json::Value* rate_limits,
                         std::int64_t now_s);

}  // namespace tessarin::harness::codex
