// The Cursor shim's event frames as agent events: one `FrameMap` per
// session keeps what the frames build on (the agent id of "ready", the id
// of the assistant message being written, the chat's model and folder) and
// turns each frame into the events the session sends, telling the session
// what kind of frame it was.
//
// One owner (the session task, or a benchmark); not for sharing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness::cursor {

enum class FrameKind { Ready, Steered, Output, TurnEnd, Fatal, Unknown };

struct MappedFrame {
  FrameKind kind = FrameKind::Unknown;
  std::vector<doc::AgentEvent> events;
};

// Whether a stop or an interrupt was asked for: such a turn ends
// interrupted whatever the shim reports.
struct StopState {
  bool stop_requested = false;
};

class FrameMap {
public:
  FrameMap(std::string cwd, std::string configured_model);

  // One frame (already parsed). Unknown frames give no events.
  MappedFrame map(const json::Value& frame, StopState stop);

  const std::optional<std::string>& agent_id() const { return agent_id_; }
  const std::string& assistant_message_id() const { return assistant_message_id_; }

private:
  std::string cwd_;
  std::string configured_model_;
  std::optional<std::string> agent_id_;
  std::string assistant_message_id_;
};

// A trimmed line of the shim's output, parsed; nothing for a blank line or
// one that is not JSON (logged at debug level).
std::optional<json::Value> parse_frame_line(std::string_view line);

}  // namespace tessarin::harness::cursor
