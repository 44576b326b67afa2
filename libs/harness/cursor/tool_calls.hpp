// The Cursor shim's "tool" frames as agent events: each SDK tool type as a
// `ToolCall` (argument keys tried in a fixed order), the extra events that
// open and close a subagent task's stream, and the wrapping of a subagent's
// nested traffic.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"
#include "doc/records/tool_call.hpp"

namespace tessarin::harness::cursor {

// One SDK tool type with its argument object. Keys are read only from an
// object; other argument values find nothing.
doc::ToolCall tool_call_from_sdk(std::string_view name, const json::Value& args);

// `event` inside a subagent event for `parent`, or unchanged without one.
doc::AgentEvent wrap_subagent(const std::optional<std::string>& parent, doc::AgentEvent event);

// The events of one "tool" frame, in the order they are sent: the call (and
// at its end the result), wrapped with the frame's `parent`; for a "task"
// of the top-level agent also the subagent's opening prompt at its start
// and its closing `done` at its end. An unknown phase gives nothing.
std::vector<doc::AgentEvent> tool_frame_events(const json::Value& frame);

}  // namespace tessarin::harness::cursor
