#include "harness/acp/transcript_lines.hpp"

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "harness/acp/normalizer.hpp"

namespace tessarin::harness::acp {

namespace ev = doc::event;
namespace tool = doc::tool;

namespace {

// The first present key decides: its value when it is a non-empty string.
std::optional<std::string> argument(const json::Value& args, std::initializer_list<std::string_view> keys) {
  if (!args.is_object()) return std::nullopt;
  for (auto key : keys) {
    const auto* value = args.find(key);
    if (value == nullptr) continue;
    if (value->is_string() && !value->as_string().empty()) return value->as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

doc::ToolCall mapped(const std::string& name, json::Value args) {
  if (name == "run_terminal_command") return tool::Exec{argument(args, {"command"}).value_or("")};
  if (name == "read_file") return tool::ReadFile{argument(args, {"target_file", "file_path", "path"}).value_or("")};
  if (name == "write_file")
    return tool::WriteFile{argument(args, {"target_file", "file_path", "path"}).value_or(""),
                           argument(args, {"contents", "content"})};
  if (name == "search_replace")
    return tool::EditFile{argument(args, {"file_path", "target_file", "path"}).value_or(""),
                          argument(args, {"old_string"}), argument(args, {"new_string"})};
  if (name == "web_search") return tool::WebSearch{argument(args, {"query", "search_term"}).value_or("")};
  if (name == "grep") return tool::Search{argument(args, {"pattern"}).value_or(""), argument(args, {"path"})};
  if (name == "glob") return tool::Glob{argument(args, {"pattern", "glob_pattern"}).value_or("")};
  std::optional<json::Value> input;
  if (!args.is_null()) input = args;
  if (name == "spawn_subagent") {
    auto description = argument(args, {"description"});
    return tool::Unknown{description ? "Agent: " + *description : std::string("Agent"), std::move(input)};
  }
  return tool::Unknown{name, std::move(input)};
}

}  // namespace

std::vector<doc::AgentEvent> transcript_line_events(const json::Value& line) {
  std::vector<doc::AgentEvent> events;
  const auto* type_value = line.find("type");
  if (type_value == nullptr || !type_value->is_string()) return events;
  const auto& type = type_value->as_string();
  const auto* content = line.find("content");
  if (type == "user") {
    if (content == nullptr || !content->is_string()) return events;
    auto text = text::trim(content->as_string());
    if (!text.empty() && text.front() != '<') events.push_back(ev::UserMessage{std::string(text)});
  } else if (type == "tool_result") {
    auto id = json::nonempty_string_member_copy(line, "tool_call_id");
    if (!id) return events;
    std::optional<std::string> output;
    if (content != nullptr && content->is_string() && !content->as_string().empty())
      output = truncate_text(content->as_string(), tool_output_limit);
    events.push_back(ev::ToolResult{std::move(*id), false, std::move(output), std::nullopt});
  } else if (type == "reasoning") {
    const auto* summary = line.find("summary");
    if (summary == nullptr || !summary->is_array()) return events;
    std::string joined;
    bool any = false;
    for (const auto& item : summary->as_array()) {
      const auto* item_type = item.find("type");
      if (item_type == nullptr || !item_type->is_string() || item_type->as_string() != "summary_text") continue;
      auto text = json::nonempty_string_member_copy(item, "text");
      if (!text) continue;
      if (any) joined += "\n";
      joined += *text;
      any = true;
    }
    if (any) events.push_back(ev::ReasoningDelta{joined + "\n\n"});
  } else if (type == "assistant") {
    if (content != nullptr && content->is_string() && !content->as_string().empty())
      events.push_back(ev::TextDelta{content->as_string() + "\n\n"});
    const auto* calls = line.find("tool_calls");
    if (calls == nullptr || !calls->is_array()) return events;
    for (const auto& call : calls->as_array()) {
      auto id = json::nonempty_string_member_copy(call, "id");
      auto name = json::nonempty_string_member_copy(call, "name");
      if (!id || !name) continue;
      json::Value args;
      if (const auto* text = call.find("arguments"); text != nullptr && text->is_string())
        if (auto parsed = json::parse(text->as_string())) args = std::move(*parsed);
      events.push_back(ev::ToolCall{std::move(*id), mapped(*name, std::move(args))});
    }
  }
  return events;
}

}  // namespace tessarin::harness::acp
