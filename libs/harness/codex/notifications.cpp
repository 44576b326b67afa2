/*
 * Reads the JSON params of app server notifications into thread ids, agent events and error texts,
 * and tracks which turn is current. A reader that finds the wrong shape answers nullopt, an empty
 * list or a default, so the caller simply gets no event. State stays with the caller:
 * `TurnTracker` holds the turn ids, and `merge_rate_limits` builds up a snapshot that outlives the
 * single notification. The error readers take rate limits and the current time as arguments, and
 * `turn_outcome` builds on `turn_error_message` to sort a turn's end into error or notice.
 */
#include "harness/codex/notifications.hpp"

#include <array>
#include <limits>

#include "base/json/members.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/codex/errors.hpp"
#include "base/json/members.hpp"
#include "proto/agent_vocabulary.hpp"

namespace tessarin::harness::codex {

namespace ev = doc::event;

namespace {

constexpr std::array<std::string_view, 12> subagent_methods{
    "error",          "turn/failed",    "turn/started",   "turn/aborted",
    "turn/completed", "thread/closed",  "item/started",   "item/completed",
    "item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
    "item/reasoning/summaryPartAdded"};
// A method in neither list is classed `Own`, so a new method has to be added here before it is
// ignored for other threads.
constexpr std::array<std::string_view, 15> ignored_methods{
    "thread/started", "thread/archived", "thread/unarchived", "thread/compacted", "thread/name/updated",
    "thread/status/changed", "thread/settings/updated", "thread/tokenUsage/updated", "turn/plan/updated",
    "turn/diff/updated", "item/plan/delta", "item/fileChange/outputDelta", "item/fileChange/patchUpdated",
    "item/commandExecution/outputDelta", "rawResponseItem/completed"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view method) {
  for (auto m : list)
    if (m == method) return true;
  return false;
}

// A usage member that is not an object counts as absent. The result points into `params` and must
// not outlive it.
const json::Value* usage_object(const json::Value& params) {
  const auto* usage = json::first_member(params, {"tokenUsage", "token_usage"});
  return usage != nullptr && usage->is_object() ? usage : nullptr;
}

// The number is the item's state: 2 completed, 1 in progress, 0 for whatever else the status
// parses to.
doc::TodoItem plan_item(const json::Value& step) {
  auto text = json::string_member_or_empty(step, "step");
  switch (proto::todo_status_from_str(json::string_member_or_empty(step, "status"))) {
    case proto::TodoStatus::Completed:
      return new_todo_item(std::move(text), 2);
    case proto::TodoStatus::InProgress:
      return new_todo_item(std::move(text), 1);
    default:
      return new_todo_item(std::move(text), 0);
  }
}

}  // namespace

std::optional<std::string> notification_thread_id(std::string_view method, const json::Value& params) {
  // This method carries the id inside its "thread" object; the others carry it at the top level,
  // under either spelling.
  if (method == "thread/started") {
    const auto* thread = params.find("thread");
    if (thread == nullptr) return std::nullopt;
    return json::string_member_copy(*thread, "id");
  }
  const auto* id = json::first_member(params, {"threadId", "thread_id"});
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->as_string();
}

// Whole names are compared: "turn/started" gives `Subagent`, "turn/diff/updated" gives `Ignore`,
// and an unlisted name gives `Own`.
ChildClass child_notification_class(std::string_view method) {
  if (among(subagent_methods, method)) return ChildClass::Subagent;
  if (among(ignored_methods, method)) return ChildClass::Ignore;
  return ChildClass::Own;
}

std::string notification_turn_id(const json::Value& params) { return json::string_at_pointer_or_empty(params, "/turn/id"); }

// The first id wins: a later one is ignored until `finish` clears the current turn. A finished id
// is refused, so a late notification cannot bring its turn back.
void TurnTracker::adopt(std::string_view id) {
  if (current || id.empty() || finished.contains(id)) return;
  current = std::string(id);
  confirmed = false;
}

// With current "b" and finished "a", this accepts "b" and the empty id but refuses "a" and "c".
// With no current turn, an id that is not among the finished ones passes.
bool TurnTracker::accepts(std::string_view id) const {
  if (id.empty()) return true;
  if (finished.contains(id)) return false;
  return !current || *current == id;
}

// The id is remembered even when it is not the current turn, so a turn that ends before it was
// adopted cannot be adopted afterwards. `id` may be a view of `current` itself, as it is not read
// after the reset.
void TurnTracker::finish(std::string_view id) {
  if (id.empty()) return;
  finished.remember(std::string(id));
  if (current && *current == id) {
    current.reset();
    confirmed = false;
  }
}

// The total of "last" is preferred; without it, input plus output is used, or input alone. An
// output count without an input count gives no tokens.
std::optional<doc::AgentEvent> context_usage_event(const json::Value& params) {
  const auto* usage = usage_object(params);
  if (usage == nullptr) return std::nullopt;
  std::optional<std::uint64_t> tokens;
  if (const auto* last = usage->find("last"); last != nullptr && last->is_object()) {
    tokens = json::uint_of(json::first_member(*last, {"totalTokens", "total_tokens"}));
    if (!tokens) {
      if (auto input = json::uint_of(json::first_member(*last, {"inputTokens", "input_tokens"}))) {
        tokens = input;
        // The sum saturates instead of wrapping. With input at the maximum minus 5 and output 10,
        // 10 > 5 holds, so the maximum is reported.
        if (auto output = json::uint_of(json::first_member(*last, {"outputTokens", "output_tokens"})))
          tokens = *output > std::numeric_limits<std::uint64_t>::max() - *input ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : *input + *output;
      }
    }
  }
  std::optional<std::uint64_t> window = json::uint_of(json::first_member(*usage, {"modelContextWindow", "model_context_window"}));
  // A window of 0 is treated as unknown; either value alone is still enough for an event.
  if (window == 0u) window.reset();
  if (!tokens && !window) return std::nullopt;
  return doc::AgentEvent(ev::ContextUsage{tokens, window});
}

std::optional<doc::AgentEvent> last_usage_event(const json::Value& params) {
  const auto* usage = usage_object(params);
  if (usage == nullptr) return std::nullopt;
  const auto* last = usage->find("last");
  if (last == nullptr) return std::nullopt;
  // A missing count becomes 0 rather than dropping the event: input 12 with no output gives
  // `Usage{12, 0}`.
  auto input = json::uint_of(json::first_member(*last, {"inputTokens", "input_tokens"})).value_or(0);
  auto output = json::uint_of(json::first_member(*last, {"outputTokens", "output_tokens"})).value_or(0);
  return doc::AgentEvent(ev::Usage{input, output});
}

std::vector<doc::AgentEvent> plan_events(const json::Value& params) {
  const auto* plan = params.find("plan");
  if (plan == nullptr || !plan->is_array()) return {};
  std::vector<doc::TodoItem> items;
  for (const auto& step : plan->as_array()) items.push_back(plan_item(step));
  // Both events carry the same id, which ties the result to its call. An empty "plan" array still
  // yields the pair, with an empty list.
  return {ev::ToolCall{"acp-plan", doc::tool::Todo{std::move(items)}},
          ev::ToolResult{"acp-plan", false, std::nullopt, std::nullopt}};
}

void merge_rate_limits(std::optional<json::Value>& snapshot, const json::Value& params) {
  const auto* limits = params.find("rateLimits");
  if (limits == nullptr || !limits->is_object()) return;
  if (!snapshot || !snapshot->is_object()) snapshot = json::Value(json::Object());
  auto& target = snapshot->as_object();
  // Members missing from this notification keep their earlier value. The merge is one level deep,
  // so a nested object is replaced whole.
  for (const auto& member : limits->as_object().entries) target.set(member.key, member.value);
}

ErrorNotice error_notice(const json::Value& params, const json::Value* rate_limits, std::int64_t now_s) {
  ErrorNotice notice;
  const auto* error = params.find("error");
  if (error != nullptr && error->is_object()) notice.message = codex_error_text(*error, rate_limits, now_s);
  else notice.message = json::string_member_or_empty(params, "message");
  // An empty text from either source ends up here, so `message` is never empty.
  if (notice.message.empty()) notice.message = "Codex error";
  notice.will_retry = json::bool_of(params.find("willRetry")).value_or(false);
  return notice;
}

std::optional<doc::AgentEvent> limit_event(const json::Value& params, const json::Value* rate_limits) {
  const auto* error = params.find("error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  return limit_reached(*error, rate_limits);
}

std::optional<std::string> turn_error_message(const json::Value& params, const json::Value* rate_limits,
                                              std::int64_t now_s) {
  const auto* turn = params.find("turn");
  if (turn == nullptr || !turn->is_object()) return std::nullopt;
  const auto* error = turn->find("error");
  // A null "error" means the turn had none. Other values that are not objects are still passed on,
  // unlike in `error_notice`.
  if (error == nullptr || error->is_null()) return std::nullopt;
  return codex_error_text(*error, rate_limits, now_s);
}

std::optional<doc::AgentEvent> turn_limit_event(const json::Value& params, const json::Value* rate_limits) {
  const auto* turn = params.find("turn");
  if (turn == nullptr || !turn->is_object()) return std::nullopt;
  const auto* error = turn->find("error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  return limit_reached(*error, rate_limits);
}

// The turn's own error wins, and `recorded` is then dropped. A "failed" status without an error
// uses `recorded`, or a fixed text if there is none. Otherwise `recorded` comes back as the
// notice.
TurnOutcome turn_outcome(const json::Value& params, std::optional<std::string> recorded, const json::Value* rate_limits,
                         std::int64_t now_s) {
  if (auto message = turn_error_message(params, rate_limits, now_s)) return {std::move(message), std::nullopt};
  if (json::string_at_pointer_or_empty(params, "/turn/status") == "failed")
    return {recorded ? std::move(recorded) : std::optional<std::string>("Codex turn failed"), std::nullopt};
  return {std::nullopt, std::move(recorded)};
}

}  // namespace tessarin::harness::codex
