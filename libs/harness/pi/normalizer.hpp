// Pi's RPC event frames as agent events: streamed text and reasoning, what
// an assistant message's end adds that was not streamed, token usage and
// context use, tool executions as the shared tool-call kinds with their
// results and diffs, and per turn whether the last assistant message ended
// in an error or was aborted. Missing or mistyped members read as empty,
// zero or absent; unknown frames give nothing.
//
// `PiNormalizer` belongs to one session task; not shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness::pi {

inline constexpr std::size_t tool_output_limit = 16384;
inline constexpr std::size_t diff_text_limit = 65536;

// At most `limit` bytes, cut on a character boundary, with a line break and
// "… [truncated]" after a cut.
std::string truncate_text(std::string text, std::size_t limit);

struct PiNormalizer {
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> turn_error;
  std::map<std::uint64_t, std::string> text_so_far;
  std::map<std::uint64_t, std::string> reasoning_so_far;
  // Tool executions started and not yet ended: name and arguments.
  std::map<std::string, std::pair<std::string, json::Value>> tools_in_flight;
  bool aborted = false;

  // The events of one frame, in order.
  std::vector<doc::AgentEvent> normalize(const json::Value& frame);
  // A new turn: no error, not aborted, nothing streamed.
  void reset_turn();
};

// The shared tool-call kind of a Pi tool and its arguments.
doc::ToolCall pi_tool_call(std::string_view name, const json::Value& args);

}  // namespace tessarin::harness::pi
