// A chat's transcript flattened for agents: one TranscriptMessage per
// message with its texts joined, tool calls as one-line summaries, its open
// question and its errors; a continuation folds into the message it
// continues.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/message_entry.hpp"

namespace tessarin::mcp {

struct TranscriptMessage {
  std::string id;
  doc::MessageRole role = doc::MessageRole::Assistant;
  std::int64_t created_at = 0;
  std::string created_at_iso;
  std::string device_id;
  std::optional<doc::MessageStatus> status;
  std::string text;
  std::optional<std::string> reasoning;
  std::vector<std::string> tools;
  std::optional<json::Value> pending_input;
  std::vector<std::string> errors;

  // Members in a fixed order; status, reasoning, pendingInput and empty
  // tools and errors are left out.
  json::Value to_value() const;
};

// The first `count` characters (scalar values) and "…" when there were more.
std::string truncate_chars(std::string_view text, std::size_t count);

// Whole seconds, floored, "1970-01-01T00:00:00Z"; empty outside the years
// 0000 to 9999.
std::string created_at_iso(std::int64_t ms);

// "exec: make test → ok", "read: a.txt (running)", ...
std::string tool_summary(const doc::part::Tool& tool);

std::vector<TranscriptMessage> render_messages(const std::vector<doc::SessionMessageEntry>& messages,
                                               bool include_reasoning, bool include_tools);

// The open question of the newest message that has one.
std::optional<json::Value> latest_pending_input(const std::vector<TranscriptMessage>& messages);

}  // namespace tessarin::mcp
