/*
 * Translates Pi's RPC frames into agent events, one frame at a time. Deltas are passed on at once
 * and also accumulated per content index; when the assistant message ends, finish_block compares
 * each final block with that text and emits just the missing tail. Tool starts are held by call id
 * until their end frame, because the diff is built from the starting arguments. turn_error and
 * aborted are kept as state, not sent as events, and reset_turn clears them between turns.
 */
#include "harness/pi/normalizer.hpp"

#include "base/json/members.hpp"
#include "base/text/utf8.hpp"
#include "harness/pi/requests.hpp"

namespace tessarin::harness::pi {

namespace {

constexpr std::string_view mcp_prefix = "tessarin_";

// Emits what `final_text` adds to what was streamed at that index, then
// remembers the final text.
void finish_block(std::map<std::uint64_t, std::string>& so_far, std::uint64_t index, const std::string& final_text,
                  bool reasoning, std::vector<doc::AgentEvent>& out) {
  auto& streamed = so_far[index];
  // With Hel streamed and Hello final, the delta is lo. If the final text does not extend the
  // streamed text, nothing is emitted, as deltas already sent cannot be taken back.
  if (final_text.size() > streamed.size() && final_text.starts_with(streamed)) {
    std::string rest = final_text.substr(streamed.size());
    if (reasoning) out.emplace_back(doc::event::ReasoningDelta{std::move(rest)});
    else out.emplace_back(doc::event::TextDelta{std::move(rest)});
  }
  // Storing the final text keeps a repeated end frame from emitting the same tail twice.
  streamed = final_text;
}

}  // namespace

std::string truncate_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // A limit inside a multi-byte character moves back to its start: with limit 5, a two-byte
  // character at bytes 4 and 5 is dropped whole and 4 bytes stay. The marker comes on top, so the
  // result can exceed the limit by its 16 bytes.
  text.resize(text::previous_char_boundary(text, limit));
  text += "\n… [truncated]";
  return text;
}

// Matches tool names exactly, then strips the tessarin_ prefix, so tessarin_open becomes tool open
// on server tessarin. Other names keep their raw arguments as Unknown. A missing leading argument
// reads as an empty string, while the later ones stay absent.
doc::ToolCall pi_tool_call(std::string_view name, const json::Value& args) {
  using namespace doc::tool;
  if (name == "bash") return Exec{json::string_member_or_empty(args, "command")};
  if (name == "read") return ReadFile{json::string_member_or_empty(args, "path")};
  if (name == "write") return WriteFile{json::string_member_or_empty(args, "path"), json::string_member_copy(args, "content")};
  if (name == "edit")
    return EditFile{json::string_member_or_empty(args, "path"), json::string_member_copy(args, "oldText"), json::string_member_copy(args, "newText")};
  if (name == "grep") return Search{json::string_member_or_empty(args, "pattern"), json::string_member_copy(args, "path")};
  if (name == "find") return Glob{json::string_member_or_empty(args, "pattern")};
  if (name.starts_with(mcp_prefix)) return Mcp{"tessarin", std::string(name.substr(mcp_prefix.size())), args};
  return Unknown{std::string(name), args};
}

// tools_in_flight and context_window survive, so a tool that ends after the reset can still get
// its diff.
void PiNormalizer::reset_turn() {
  turn_error.reset();
  aborted = false;
  text_so_far.clear();
  reasoning_so_far.clear();
}

std::vector<doc::AgentEvent> PiNormalizer::normalize(const json::Value& frame) {
  std::vector<doc::AgentEvent> out;
  const auto* type_text = json::string_member(frame, "type");
  if (!type_text) return out;
  const std::string_view type = *type_text;
  const auto& message = json::member_or_null(frame, "message");

  if (type == "message_update") {
    const auto& update = json::member_or_null(frame, "assistantMessageEvent");
    const std::string_view kind = json::string_member(update, "type") ? std::string_view(*json::string_member(update, "type")) : "";
    if (kind != "text_delta" && kind != "thinking_delta") return out;
    const std::uint64_t index = json::uint_member(update, "contentIndex").value_or(0);
    std::string delta = json::string_member_or_empty(update, "delta");
    if (kind == "text_delta") {
      text_so_far[index] += delta;
      out.emplace_back(doc::event::TextDelta{std::move(delta)});
    } else {
      reasoning_so_far[index] += delta;
      out.emplace_back(doc::event::ReasoningDelta{std::move(delta)});
    }
    return out;
  }
  if (type == "message_start") {
    if (json::string_member_or_empty(message, "role") == "assistant") {
      text_so_far.clear();
      reasoning_so_far.clear();
    }
    return out;
  }
  if (type == "message_end") {
    if (json::string_member_or_empty(message, "role") != "assistant") return out;
    const std::string stop = json::string_member_or_empty(message, "stopReason");
    // The latest assistant message decides: a good one after a failed one clears the error.
    if (stop == "error") turn_error = json::string_member_copy(message, "errorMessage").value_or("Pi provider failed");
    else turn_error.reset();
    aborted = stop == "aborted";
    if (const auto& content = json::member_or_null(message, "content"); content.is_array()) {
      const auto& blocks = content.as_array();
      // The position in content is matched with the contentIndex of the deltas. Text and thinking
      // share this numbering but have separate maps.
      for (std::uint64_t i = 0; i < blocks.size(); ++i) {
        const std::string block_type = json::string_member_or_empty(blocks[i], "type");
        if (block_type == "text") finish_block(text_so_far, i, json::string_member_or_empty(blocks[i], "text"), false, out);
        else if (block_type == "thinking")
          finish_block(reasoning_so_far, i, json::string_member_or_empty(blocks[i], "thinking"), true, out);
      }
    }
    if (const auto& usage = json::member_or_null(message, "usage"); usage.is_object()) {
      // Cached tokens count as input: input 100, cacheRead 900 and cacheWrite 50 give 1050, and
      // with output 200 the context use is 1250.
      const std::uint64_t input = json::uint_member(usage, "input").value_or(0) + json::uint_member(usage, "cacheRead").value_or(0) + json::uint_member(usage, "cacheWrite").value_or(0);
      const std::uint64_t output = json::uint_member(usage, "output").value_or(0);
      out.emplace_back(doc::event::Usage{input, output});
      out.emplace_back(doc::event::ContextUsage{input + output, context_window});
    }
    return out;
  }
  if (type == "compaction_end") {
    const auto& after = json::member_or_null(json::member_or_null(frame, "result"), "estimatedTokensAfter");
    if (after.kind() == json::Kind::UInt) out.emplace_back(doc::event::ContextUsage{after.as_uint(), context_window});
    return out;
  }
  if (type == "extension_error") {
    out.emplace_back(doc::event::Error{"Pi extension: " + json::string_member_or_empty(frame, "error")});
    return out;
  }
  if (type == "tool_execution_start") {
    std::string id = json::string_member_or_empty(frame, "toolCallId");
    // A second start for a call still running is ignored, so it does not produce another ToolCall
    // event.
    if (tools_in_flight.contains(id)) return out;
    std::string name = json::string_member_or_empty(frame, "toolName");
    const auto& args = json::member_or_null(frame, "args");
    out.emplace_back(doc::event::ToolCall{id, pi_tool_call(name, args)});
    tools_in_flight.emplace(std::move(id), std::make_pair(std::move(name), args));
    return out;
  }
  if (type == "tool_execution_end") {
    std::string id = json::string_member_or_empty(frame, "toolCallId");
    std::optional<std::pair<std::string, json::Value>> started;
    // An end without a known start still yields a ToolResult, but without a diff.
    if (auto it = tools_in_flight.find(id); it != tools_in_flight.end()) {
      started = std::move(it->second);
      tools_in_flight.erase(it);
    }
    std::optional<std::string> output;
    if (const auto& content = json::member_or_null(json::member_or_null(frame, "result"), "content"); content.is_array()) {
      std::string joined;
      // A flag rather than a test for empty text, so an empty first item still gets its line
      // break.
      bool first = true;
      for (const auto& item : content.as_array()) {
        const auto* text = json::string_member(item, "text");
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
      }
      // Set for any content array, so output is an empty string when no item has text and absent
      // when there is no array.
      output = truncate_text(std::move(joined), tool_output_limit);
    }
    const auto& error_flag = json::member_or_null(frame, "isError");
    const bool is_error = error_flag.is_bool() && error_flag.as_bool();
    std::optional<doc::ToolDiff> diff;
    if (started && !is_error) {
      const auto& [name, args] = *started;
      if (name == "write") {
        diff = doc::ToolDiff{json::string_member_or_empty(args, "path"), std::nullopt,
                             truncate_text(json::string_member_or_empty(args, "content"), diff_text_limit)};
      } else if (name == "edit") {
        diff = doc::ToolDiff{json::string_member_or_empty(args, "path"), truncate_text(json::string_member_or_empty(args, "oldText"), diff_text_limit),
                             truncate_text(json::string_member_or_empty(args, "newText"), diff_text_limit)};
      }
    }
    out.emplace_back(doc::event::ToolResult{std::move(id), is_error, std::move(output), std::move(diff)});
    return out;
  }
  return out;
}

}  // namespace tessarin::harness::pi
