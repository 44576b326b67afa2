// Codex thread items that are tool work (commands, file changes, web
// searches, MCP calls, generated images, todo lists, subagent items) mapped
// to the engine's `ToolCall` and to the `toolCall`, `toolResult`,
// `generatedImage` and `error` events of one item's start or completion.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness::codex {

// The item's "type" text, empty when absent or not text.
std::string item_type(const json::Value& item);

// The events of one item; `completed` is false for "item/started".
std::vector<doc::AgentEvent> item_events(const json::Value& item, bool completed);

// A `toolCall` when not completed; a `toolCall` and its `toolResult` (no
// output) when completed.
std::vector<doc::AgentEvent> tool_events(std::string id, doc::ToolCall call, bool completed, bool is_error);

// A subagent launch: a collab tool call of "spawnAgent" / "spawn_agent".
bool is_spawn_agent_call(const json::Value& item);

// The last 16384 bytes of `text`, cut at a character boundary.
std::string output_tail(std::string_view text);

// The string "text" of each object element, in order.
std::vector<std::string> content_texts(const json::Value& array);

}  // namespace tessarin::harness::codex
