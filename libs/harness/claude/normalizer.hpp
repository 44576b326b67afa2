// `ClaudeNormalizer`: turns each Claude Code frame into the agent events the
// engine folds into a chat, keeping the little state that spans frames (the
// assistant message id, the model, the session id, which tool calls started
// subagents and which were Bash calls, and the one-per-turn notices). Also
// the mapping of Claude Code's tool names and inputs to `ToolCall`, and
// every user-facing text that frames produce.
//
// One normaliser per session, used by its session task one frame at a time;
// not shared. The free functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doc/records/agent_event.hpp"
#include "harness/claude/wire.hpp"

namespace tessarin::harness::claude {

using doc::AgentEvent;

class ClaudeNormalizer {
public:
  ClaudeNormalizer();

  // The events of one frame, in order; `interrupted` is true while the
  // engine stops the turn or the session (only result frames read it).
  std::vector<AgentEvent> normalize(ClaudeFrame frame, bool interrupted);
  // The current assistant message id; a fresh one takes its place.
  std::string take_message_id();

  std::string message_id;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  std::map<std::string, std::string, std::less<>> task_display;
  std::map<std::string, std::string, std::less<>> tool_display;
  std::set<std::string, std::less<>> subagent_ids;
  std::set<std::string, std::less<>> bash_ids;
  bool init_emitted = false;
  bool blocking_notice_emitted = false;
  bool retry_notice_emitted = false;

private:
  void on_system(SystemFrame& frame, std::vector<AgentEvent>& out);
  void on_stream_event(StreamEventFrame& frame, std::vector<AgentEvent>& out);
  void on_assistant(MessageFrame& frame, std::vector<AgentEvent>& out);
  void on_user(MessageFrame& frame, std::vector<AgentEvent>& out);
  void on_rate_limit(RateLimitEventFrame& frame, std::vector<AgentEvent>& out);
  void on_result(ResultFrame& frame, bool interrupted, std::vector<AgentEvent>& out);
  const std::string& display_of(const std::string& parent) const;
};

// Claude Code's tool call as the engine's `ToolCall`.
doc::ToolCall tool_call(std::string_view name, const json::Value& input);

// The message of an assistant error kind.
std::string assistant_error_text(std::string_view kind);
// The text of a result's "terminal_reason", when it has one.
std::optional<std::string_view> terminal_reason_text(std::string_view reason);
// The failure message of a failed "success" result (notice aside).
std::string failed_success_message(const ResultFrame& frame);
// The window label of a rate limit type.
std::string_view rate_limit_label(const std::optional<std::string>& type);

// The text unchanged when at most 16384 bytes, else its shortest end that
// starts on a character boundary and holds at most 16384 bytes.
std::string keep_tail(std::string text);

}  // namespace tessarin::harness::claude
