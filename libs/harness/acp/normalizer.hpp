// What an ACP agent's `session/update` payloads mean to the engine: tool
// calls as `ToolCall` records, finished calls as `toolResult` events with
// their output and diff, message chunks as text, command lists as slash
// commands, and one update at a time as the agent events the chat shows.
//
// Pure functions of JSON values; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"
#include "doc/records/tool_call.hpp"

namespace tessarin::harness::acp {

inline constexpr std::size_t diff_text_limit = 65536;
inline constexpr std::size_t tool_output_limit = 16384;
inline constexpr std::string_view plan_tool_id = "acp-plan";

// The vendor prefixes of the agents' own `_meta` keys and methods.
inline constexpr std::string_view devin_vendor = "cognition.ai";
inline constexpr std::string_view grok_vendor = "x.ai";

// The head of `text` within `limit` bytes, cut at a character boundary and
// marked "\n… [truncated]"; unchanged when it fits.
std::string truncate_text(std::string_view text, std::size_t limit);
bool is_generic_title(std::string_view title);
// The trimmed title unless it is empty or says nothing about the call.
std::optional<std::string> title_label(std::string_view title);

doc::ToolCall normalize_tool_call(const json::Value& update);
std::optional<doc::AgentEvent> tool_result(const json::Value& update, std::string tool_call_id);
std::optional<doc::ToolDiff> diff_from_content(const json::Value& update);
std::optional<std::string> message_chunk_text(const json::Value& update);
std::vector<doc::SlashCommand> available_commands(const json::Value* list);
// The Grok agent's own tool name under its "/tool" `_meta` key.
std::optional<std::string> grok_tool_name(const json::Value& update);

// The member `key` of the value's `_meta`, when both are objects.
const json::Value* meta_member(const json::Value& value, std::string_view key);

// One update as agent events: a `toolCall` first and its `toolResult`
// second when there are two.
std::vector<doc::AgentEvent> convert_update(const json::Value& update);
// The same for an update the caller gives up: message chunks, most of a
// turn's lines, hand over their text instead of copying it.
std::vector<doc::AgentEvent> convert_update(json::Value&& update);

}  // namespace tessarin::harness::acp
