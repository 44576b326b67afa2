/*
 * Filters the notifications of one ACP session and turns the accepted ones into agent events.
 * handle_notification gives an update either to the Devin tracker or, past an optional
 * child-session observer, to the converter. DevinTracker ties a subagent to a tool call in steps:
 * a run_subagent call is queued, a start notice takes one from the queue, and later output and the
 * completion are wrapped under that call's id. This state lasts across notifications, so they must
 * be handled in the order they arrive.
 */
#include "harness/acp/notifications.hpp"

#include "base/json/members.hpp"
#include "harness/acp/normalizer.hpp"
#include "harness/acp/subagents.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::acp {

namespace ev = doc::event;

namespace {

std::string vendor_key(std::string_view name) { return std::string(devin_vendor) + "/" + std::string(name); }

}  // namespace

// An agent whose start was not seen gets its own id as parent, so its events still have one.
std::string DevinTracker::parent_of(const std::string& agent_id) const {
  auto it = started_agents_.find(agent_id);
  return it != started_agents_.end() ? it->second : agent_id;
}

// Start and completion notices are used up here and do not reach the converter. A run_subagent
// tool update is only noted in the queue and then goes on to the code below.
std::vector<doc::AgentEvent> DevinTracker::on_update(const json::Value& update) {
  const json::Value* meta = update.is_object() ? update.find("_meta") : nullptr;
  if (meta != nullptr && !meta->is_object()) meta = nullptr;
  if (meta != nullptr) {
    if (const auto* started = meta->find(vendor_key("subagent_started"))) {
      auto agent_id = json::string_member_copy(started, "agentId");
      if (!agent_id) return {};
      auto title = json::string_member_copy(started, "title").value_or("");
      std::string parent = *agent_id;
      // The oldest waiting call is the default, and an equal title overrides it. With calls titled
      // "A" and "B" waiting, a start titled "B" takes the second, while "C" or no title takes the
      // first.
      if (!pending_calls_.empty()) {
        auto match = pending_calls_.begin();
        if (!title.empty())
          for (auto it = pending_calls_.begin(); it != pending_calls_.end(); ++it)
            if (it->title == title) {
              match = it;
              break;
            }
        // The id is copied before the erase, which invalidates `match`. Removing the call keeps
        // the next subagent from being tied to it as well.
        parent = match->tool_call_id;
        pending_calls_.erase(match);
      }
      started_agents_[*agent_id] = std::move(parent);
      return {};
    }
    if (const auto* completed = meta->find(vendor_key("subagent_completed"))) {
      auto agent_id = json::string_member_copy(completed, "agentId");
      // The insert records the completion and detects a repeat in one step, so an agent is not
      // closed twice.
      if (!agent_id || !completed_agents_.insert(*agent_id).second) return {};
      const auto parent = parent_of(*agent_id);
      std::vector<doc::AgentEvent> events;
      // The summary is sent only if no text was streamed; otherwise the chat would show the
      // agent's answer a second time.
      const bool streamed = streamed_agents_.erase(*agent_id) > 0;
      if (!streamed)
        if (auto summary = json::string_member_copy(completed, "summary"))
          events.push_back(subagent_event(parent, ev::TextDelta{*summary}));
      // Only an explicit false means failure; a missing or non-boolean value counts as completed.
      const auto* success = completed->find("success");
      const bool failed = success != nullptr && success->is_bool() && !success->as_bool();
      events.push_back(subagent_event(
          parent, ev::Done{failed ? doc::DoneStatus::Errored : doc::DoneStatus::Completed, std::nullopt, std::nullopt,
                           std::nullopt}));
      return events;
    }
    if (const auto* tool = meta->find(vendor_key("inferenceToolName"));
        tool != nullptr && tool->is_string() && tool->as_string() == "run_subagent") {
      auto id = json::string_member_or_empty(update, "toolCallId");
      if (!id.empty()) {
        auto status = json::string_member_or_empty(update, "status");
        // A call that ended this way must leave the queue, or the next start without a matching
        // title could be tied to it.
        if (status == "cancelled" || status == "failed") {
          std::erase_if(pending_calls_, [&](const PendingCall& call) { return call.tool_call_id == id; });
        } else {
          auto title = json::string_member_copy(update.find("rawInput"), "title").value_or("");
          auto it = std::find_if(pending_calls_.begin(), pending_calls_.end(),
                                 [&](const PendingCall& call) { return call.tool_call_id == id; });
          // The title may come in a later update. The first non-empty one is kept, and the call
          // keeps its place in the queue.
          if (it != pending_calls_.end()) {
            if (it->title.empty()) it->title = title;
          } else {
            pending_calls_.push_back({id, title});
          }
        }
      }
    }
    if (const auto* context = meta->find(vendor_key("subagent_context"))) {
      if (auto parent_agent = json::string_member_copy(context, "parentAgentId")) {
        // Output that arrives after the agent's Done event is dropped.
        if (completed_agents_.contains(*parent_agent)) return {};
        const auto parent = parent_of(*parent_agent);
        std::vector<doc::AgentEvent> wrapped;
        for (auto& event : convert_update(update)) {
          // Only message text counts as streamed; after reasoning or tool events alone, the
          // summary is still sent.
          if (std::holds_alternative<ev::TextDelta>(event)) streamed_agents_.insert(*parent_agent);
          wrapped.push_back(subagent_event(parent, event));
        }
        return wrapped;
      }
    }
  }
  return convert_update(update);
}

// Uses the same set as on_update, so a completion notice that arrives later adds no second Done,
// and calling this again returns nothing for the same agents.
std::vector<doc::AgentEvent> DevinTracker::close_running(doc::DoneStatus status) {
  std::vector<doc::AgentEvent> events;
  for (const auto& [agent_id, parent] : started_agents_) {
    if (!completed_agents_.insert(agent_id).second) continue;
    events.push_back(subagent_event(parent, ev::Done{status, std::nullopt, std::nullopt, std::nullopt}));
  }
  return events;
}

std::vector<doc::AgentEvent> handle_notification(const std::string& method, json::Value&& params,
                                                 const std::string& session_id, DevinTracker* devin,
                                                 ChildSessionTracker* children) {
  const auto* id = params.find("sessionId");
  if (!params.is_object() || id == nullptr || !id->is_string() || id->as_string() != session_id) return {};
  // Stands in for a missing update, so the reference below has something to bind to.
  json::Value null_update;
  auto* update = params.as_object().find("update");
  json::Value& value = update != nullptr ? *update : null_update;
  static const std::string grok_notification = "_" + std::string(grok_vendor) + "/session_notification";
  if (method == grok_notification) {
    if (children != nullptr) children->observe_update(value);
    return {};
  }
  if (method != "session/update") return {};
  if (devin != nullptr) return devin->on_update(value);
  // The observer must run before the conversion, which may move the message text out of `value`.
  if (children != nullptr) children->observe_update(value);
  return convert_update(std::move(value));
}

}  // namespace tessarin::harness::acp
