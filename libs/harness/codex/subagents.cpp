/*
 * Translates Codex notifications into agent events for subagent threads, and for items of the
 * session's own thread. Items that launch a child pass through `tracked_item_events`, which binds
 * the child's thread id to the id of the launching item. Notifications of a child go through
 * `handle`, which updates that thread's record and passes the resulting events to `deliver`. Until
 * the binding exists, `deliver` stores the events unwrapped, and the binding item later releases
 * them wrapped. The two paths may therefore run in either order, with `parents_` and `backlog_` as
 * the state they share.
 */
#include "harness/codex/subagents.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/codex/errors.hpp"
#include "base/json/members.hpp"
#include "harness/codex/notifications.hpp"
#include "harness/codex/tool_items.hpp"

namespace tessarin::harness::codex {

namespace ev = doc::event;

namespace {

constexpr std::string_view log_target = "tessarin_harness::codex";

std::uint64_t count_newlines_front(std::string_view text) {
  std::uint64_t n = 0;
  while (n < text.size() && text[n] == '\n') ++n;
  return n;
}

std::uint64_t count_newlines_back(std::string_view text) {
  std::uint64_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] == '\n') ++n;
  return n;
}

// The launched child thread an item names, or none; `skip` when the item is
// about the root agent or not a start, which yields no events at all.
struct ChildOf {
  std::optional<std::string> child;
  bool skip = false;
};

// Three results are possible: skip, a child id, or neither. Neither still lets the caller
// translate the item but binds nothing, as for a failed spawn.
ChildOf child_of(const json::Value& item) {
  auto type = item_type(item);
  if (type == "subAgentActivity" || type == "sub_agent_activity") {
    auto path = json::string_member_or_empty(item, "agentPath");
    if (path == "/root" || path == "/") return {std::nullopt, true};
    auto kind = json::string_member_or_empty(item, "kind");
    if (kind != "started" && kind != "spawned") return {std::nullopt, true};
    return {json::string_member_copy(item, "agentThreadId"), false};
  }
  if (is_spawn_agent_call(item)) {
    auto status = json::string_member_or_empty(item, "status");
    if (status == "failed" || status == "errored") return {};
    const auto* ids = json::first_member(item, {"receiverThreadIds", "receiver_thread_ids"});
    // Only a call with exactly one receiver can be bound, since a binding maps one thread to one
    // call.
    if (ids != nullptr && ids->is_array() && ids->as_array().size() == 1 && ids->as_array().front().is_string())
      return {ids->as_array().front().as_string(), false};
  }
  return {};
}

std::uint64_t event_bytes(const doc::AgentEvent& event) {
  auto value = json::to_value_checked(event);
  // An event that can't be serialized counts as the whole limit, so it is held only while the
  // backlog is empty.
  if (!value) return backlog_limit_bytes;
  return json::write(*value).size();
}

}  // namespace

// A change of key marks a new part, and a separator is sent before the text only where the
// newlines already around the boundary are fewer than two. `trailing_newlines` carries the count
// at the end of the output from call to call.
std::vector<doc::AgentEvent> ReasoningStream::events(std::string_view method, const json::Value& params) {
  const auto* id_value = json::first_member(params, {"itemId", "item_id"});
  std::string item_id = id_value != nullptr && id_value->is_string() ? id_value->as_string() : std::string();
  const bool summary = method != "item/reasoning/textDelta";
  const auto* index_value = summary ? json::first_member(params, {"summaryIndex", "summary_index"})
                                    : json::first_member(params, {"contentIndex", "content_index"});
  std::optional<std::uint64_t> index = json::uint_of(index_value);
  // A summary delta without an index belongs to the part last announced for the same item;
  // otherwise the index is 0.
  if (!index) index = summary && summary_part && summary_part->first == item_id ? summary_part->second : 0;
  if (method == "item/reasoning/summaryPartAdded") {
    summary_part = std::make_pair(item_id, *index);
    return {};
  }
  const auto* delta = json::first_member(params, {"delta", "textDelta"});
  if (delta == nullptr || !delta->is_string() || delta->as_string().empty()) return {};
  const auto& text = delta->as_string();
  std::vector<doc::AgentEvent> out;
  ReasoningKey key{item_id, summary, *index};
  if (current && !(*current == key)) {
    // If the last part ended in "a\n" and the new one starts with "b", n is 0 + 1, so one more
    // newline is sent. With n of 2 or more the blank line is already there, and 2 - n must not be
    // computed because it is unsigned.
    auto n = count_newlines_front(text) + trailing_newlines;
    if (n <= 1) {
      out.push_back(ev::ReasoningDelta{std::string(2 - n, '\n')});
      trailing_newlines += 2 - n;
    }
  }
  auto back = count_newlines_back(text);
  // A delta made up only of newlines extends the run before it; other text starts the count
  // afresh. After "a\n", a delta "\n" gives 1 + 1 = 2.
  trailing_newlines = back == text.size() ? back + trailing_newlines : back;
  current = std::move(key);
  out.push_back(ev::ReasoningDelta{text});
  return out;
}

std::optional<std::string> SubagentTracker::parent_of(std::string_view thread) const {
  auto it = parents_.find(thread);
  if (it == parents_.end()) return std::nullopt;
  return it->second;
}

std::size_t SubagentTracker::backlog_len() const {
  std::size_t n = 0;
  for (const auto& [_, held] : backlog_) n += held.events.size();
  return n;
}

std::vector<doc::AgentEvent> SubagentTracker::tracked_item_events(bool completed, const json::Value& item) {
  auto child = child_of(item);
  if (child.skip) return {};
  if (child.child && *child.child == own_thread_) return {};
  std::vector<doc::AgentEvent> released;
  json::Value copy;
  const json::Value* source = &item;
  if (child.child) {
    auto id = json::first_string_member_or_empty(item, {"id"});
    if (!id.empty()) {
      // `emplace` keeps the first binding, so a later item naming the same thread can't move it to
      // another call.
      parents_.emplace(*child.child, id);
      if (auto held = backlog_.find(*child.child); held != backlog_.end()) {
        // The `min` keeps the unsigned total from wrapping below zero.
        backlog_bytes_ -= std::min(backlog_bytes_, held->second.bytes);
        for (auto& event : held->second.events) released.push_back(subagent_event(parents_.at(*child.child), event));
        backlog_.erase(held);
      }
    }
    if (auto parent = parents_.find(*child.child); parent != parents_.end() && item.is_object()) {
      copy = item;
      // Later items about a bound child take the id of the first one. If item "a" bound the
      // thread, item "b" naming it is translated as "a", so the filters below see one launch.
      copy.as_object().set("id", parent->second);
      source = &copy;
    }
  }
  std::vector<doc::AgentEvent> out;
  for (auto& event : item_events(*source, completed)) {
    if (const auto* call = std::get_if<ev::ToolCall>(&event); call != nullptr && doc::is_subagent(call->call)) {
      // Several items can report one launch, so its call is sent once per id. Results are filtered
      // the same way, but only for ids recorded here; results of other tools pass unchanged.
      if (!seen_calls_.insert(call->id).second) continue;
    } else if (const auto* result = std::get_if<ev::ToolResult>(&event);
               result != nullptr && seen_calls_.contains(result->id)) {
      if (!seen_results_.insert(result->id).second) continue;
    }
    out.push_back(std::move(event));
  }
  // Released events come last so that the launching call precedes the events wrapped under it.
  for (auto& event : released) out.push_back(std::move(event));
  return out;
}

std::vector<doc::AgentEvent> SubagentTracker::item_rule(SubagentThread& thread, const json::Value& item, bool completed) {
  auto type = item_type(item);
  if (type == "userMessage" || type == "user_message") {
    if (!completed) return {};
    std::string text = json::string_member_or_empty(item, "text");
    if (text::trim(text).empty()) {
      text.clear();
      if (const auto* content = item.find("content")) {
        auto parts = content_texts(*content);
        for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : "\n\n") + parts[i];
      }
      if (text::trim(text).empty()) return {};
    }
    // A completed user message with text reopens a finished thread, which is why this case stands
    // before the `done` check.
    thread.done = false;
    return {ev::UserMessage{std::move(text)}};
  }
  if (thread.done) return {};
  if (type == "agentMessage" || type == "agent_message") {
    if (!completed) return {};
    std::vector<doc::AgentEvent> out;
    auto id = json::first_string_member_or_empty(item, {"id"});
    auto streamed = thread.streamed.find(id);
    if (streamed != thread.streamed.end()) {
      // The text already went out as deltas, so only the closing blank line is still due. Without
      // deltas the full text is sent first.
      thread.streamed.erase(streamed);
    } else if (auto text = json::string_member_or_empty(item, "text"); !text.empty()) {
      out.push_back(ev::TextDelta{std::move(text)});
    }
    out.push_back(ev::TextDelta{"\n\n"});
    return out;
  }
  return item_events(item, completed);
}

std::vector<doc::AgentEvent> SubagentTracker::turn_end(SubagentThread& thread, const std::string& thread_id,
                                                       std::string_view method, const json::Value& params) {
  // From here until a new turn or user message, the thread's other notifications yield nothing.
  thread.done = true;
  thread.streamed.clear();
  auto last = std::move(thread.last_error);
  // Moving from an optional leaves it engaged, so it is reset to keep this error out of the next
  // turn.
  thread.last_error.reset();
  auto outcome = turn_outcome(params, last, nullptr, wall_seconds(*clock_));
  std::vector<doc::AgentEvent> out;
  if (outcome.error || method == "turn/failed") {
    out.push_back(ev::Done{doc::DoneStatus::Errored, std::nullopt, outcome.error ? outcome.error : last, thread_id});
    return out;
  }
  auto status = method == "turn/aborted" || json::string_at_pointer_or_empty(params, "/turn/status") == "interrupted"
                    ? doc::DoneStatus::Interrupted
                    : doc::DoneStatus::Completed;
  // An error that did not fail the turn is still reported, ahead of the closing `Done`.
  if (last) out.push_back(ev::Error{*last});
  out.push_back(ev::Done{status, std::nullopt, std::nullopt, thread_id});
  return out;
}

std::vector<doc::AgentEvent> SubagentTracker::handle(const std::string& thread_id, std::string_view method,
                                                     const json::Value& params) {
  // The first notification of a thread creates its record, with `done` false.
  auto& thread = threads_[thread_id];
  std::vector<doc::AgentEvent> out;
  static const json::Value empty_object = json::Value(json::Object());
  if (method == "turn/started") {
    auto turn = notification_turn_id(params);
    // A late start of a turn that already ended must not reopen the thread. A start without a turn
    // id counts as new.
    if (thread.done && (turn.empty() || !thread.finished_turns.contains(turn))) {
      thread.done = false;
      out.push_back(ev::Steered{});
    }
  } else if (method == "item/started" || method == "item/completed") {
    const auto* item = params.find("item");
    const json::Value& it = item != nullptr ? *item : empty_object;
    bool completed = method == "item/completed";
    // Items are handled before the `done` check below because a user message may reopen the
    // thread; `item_rule` drops the others itself. A repeated completion of an id still remembered
    // is ignored.
    if (!completed || thread.completed_items.admit_once(json::first_string_member_or_empty(it, {"id"}))) out = item_rule(thread, it, completed);
  } else if (thread.done) {
    // A finished turn's stragglers.
  } else if (method == "error") {
    auto notice = error_notice(params, nullptr, wall_seconds(*clock_));
    // An error that will be retried is only logged; a final one waits for `turn_end`, which
    // decides how to report it.
    if (notice.will_retry) LOG_DEBUG(log_target, "subagent retrying: " + notice.message);
    else thread.last_error = notice.message;
  } else if (method == "turn/completed" || method == "turn/failed" || method == "turn/aborted") {
    if (thread.finished_turns.admit_once(notification_turn_id(params))) out = turn_end(thread, thread_id, method, params);
  } else if (method == "thread/closed") {
    // A thread that closes in mid-turn still gets its `Done`. One already finished was caught by
    // the `done` branch, so it gets no second one.
    out = turn_end(thread, thread_id, method, params);
  } else if (method == "item/agentMessage/delta") {
    const auto* id_value = json::first_member(params, {"itemId", "item_id"});
    std::string id = id_value != nullptr && id_value->is_string() ? id_value->as_string() : std::string();
    // Deltas arriving after their item completed would repeat text already sent. Those without an
    // id can't be matched and pass.
    if (!thread.completed_items.contains(id) || id.empty()) {
      thread.streamed.insert(id);
      const auto* delta = json::first_member(params, {"delta", "textDelta"});
      if (delta != nullptr && delta->is_string() && !delta->as_string().empty())
        out.push_back(ev::TextDelta{delta->as_string()});
    }
  } else if (method.starts_with("item/reasoning/")) {
    out = thread.reasoning.events(method, params);
  }
  return deliver(thread_id, std::move(out));
}

// Events of the session's own thread pass unchanged, those of a bound thread are wrapped, and
// those of an unbound one are held, with nothing returned.
std::vector<doc::AgentEvent> SubagentTracker::deliver(const std::string& thread_id, std::vector<doc::AgentEvent> events) {
  if (thread_id == own_thread_) return events;
  if (auto parent = parents_.find(thread_id); parent != parents_.end()) {
    std::vector<doc::AgentEvent> out;
    out.reserve(events.size());
    for (const auto& event : events) out.push_back(subagent_event(parent->second, event));
    return out;
  }
  for (auto& event : events) {
    auto size = event_bytes(event);
    // A sum that wraps is raised to the maximum, so it fails the limit check instead of passing as
    // a small number.
    auto total = backlog_bytes_ + size < backlog_bytes_ ? UINT64_MAX : backlog_bytes_ + size;
    if (total > backlog_limit_bytes) {
      if (!warned_) {
        warned_ = true;
        LOG_WARN(log_target, "Codex unbound child backlog full; dropping excess events");
      }
      // Only the event that doesn't fit is dropped; a smaller one after it may still be held. The
      // warning is logged once per tracker.
      continue;
    }
    auto& held = backlog_[thread_id];
    held.events.push_back(std::move(event));
    held.bytes += size;
    backlog_bytes_ = total;
  }
  return {};
}

}  // namespace tessarin::harness::codex
