// The notification handler of an ACP session: other sessions' notifications
// are dropped, `session/update` goes through the converter, and Devin's
// subagents (announced through its `_meta` keys) are followed so that their
// work reaches the chat under the tool call that started them.
//
// Runs on the session task only; the tracker needs no lock.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness::acp {

class DevinTracker {
public:
  std::vector<doc::AgentEvent> on_update(const json::Value& update);
  // Every subagent started and not completed, closed with `status`.
  std::vector<doc::AgentEvent> close_running(doc::DoneStatus status);

private:
  struct PendingCall {
    std::string tool_call_id;
    std::string title;
  };
  std::string parent_of(const std::string& agent_id) const;

  std::deque<PendingCall> pending_calls_;
  std::map<std::string, std::string> started_agents_;
  std::set<std::string> streamed_agents_;
  std::set<std::string> completed_agents_;
};

class ChildSessionTracker;

// The events of one notification; `devin` is the Devin tracker for a Devin
// session, `children` the child-session tracker of the others (either may
// be null).
// The notification's update is given up to the events.
std::vector<doc::AgentEvent> handle_notification(const std::string& method, json::Value&& params,
                                                 const std::string& session_id, DevinTracker* devin,
                                                 ChildSessionTracker* children = nullptr);

}  // namespace tessarin::harness::acp
