/*
 * Turns the JSON of one session update into agent events. convert_update picks its branch by the
 * sessionUpdate word; tool updates go through normalize_tool_call for the call and tool_result for
 * the outcome, and both look for a diff with diff_from_content. Where a kind needs a path, command
 * or query, a named argument in rawInput comes before locations and the title. The functions hold
 * no state between updates, so what an event says rests on that one update alone.
 */
#include "harness/acp/normalizer.hpp"

#include <array>
#include <utility>

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/rpc/jsonrpc_client.hpp"
#include "proto/agent_vocabulary.hpp"

namespace tessarin::harness::acp {

namespace ev = doc::event;
namespace tool = doc::tool;

namespace {

// Added after the cut, so a shortened text can exceed its limit by these 16 bytes.
constexpr std::string_view truncation_marker = "\n\xe2\x80\xa6 [truncated]";

// Titles that name a tool but not what it was asked to do. The comparison is case-sensitive and
// covers the whole trimmed title: "grep" is filtered out, while "Grep" or "grep main" passes as a
// label.
constexpr std::array<std::string_view, 16> generic_titles{
    "grep",          "Find",           "Terminal",           "Read File",          "Edit File",   "Web Fetch",
    "Web Search",    "Read TODOs",     "Read Lints",         "Delete File",        "Update TODOs", "Subagent task",
    "Codebase Search", "List MCP Resources", "Fetch MCP Resource", "Task: Subagent task"};

// An explicit null counts as absent, so callers need only a pointer test. Other types pass
// through, and the pointer is valid only as long as `update` is.
const json::Value* raw_input(const json::Value& update) {
  const auto* raw = update.find("rawInput");
  return raw != nullptr && !raw->is_null() ? raw : nullptr;
}

// The order of the keys is the order of preference: with {"path", "file_path"}, an empty path
// falls through to file_path. A null object gives nothing, so callers may pass a missing raw input
// without a check.
std::optional<std::string> first_nonempty(const json::Value* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr) return std::nullopt;
  for (auto key : keys)
    if (auto found = json::nonempty_string_member_copy(*object, key)) return found;
  return std::nullopt;
}

// Only the first location counts; if it has no usable path, the later ones are not tried.
std::optional<std::string> first_location_path(const json::Value& update) {
  const auto* locations = update.find("locations");
  if (locations == nullptr || !locations->is_array() || locations->as_array().empty()) return std::nullopt;
  return json::nonempty_string_member_copy(locations->as_array().front(), "path");
}

// "`cmd`" titles: the command between the backticks, "\`" read as "`".
std::optional<std::string> backtick_command(std::string_view title) {
  auto trimmed = text::trim(title);
  // The size test keeps a lone backtick from matching as both the opening and the closing one; the
  // inner length 1 - 2 would then wrap around.
  if (trimmed.size() < 2 || trimmed.front() != '`' || trimmed.back() != '`') return std::nullopt;
  auto inner = trimmed.substr(1, trimmed.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // Skips only the backslash; the next pass appends the backtick itself. A backslash before
    // another character is kept, so \n in a command stays two characters.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '`') continue;
    out.push_back(inner[i]);
  }
  auto command = std::string(text::trim(out));
  // A generic title inside backticks, such as `Terminal`, is no command either.
  if (command.empty() || is_generic_title(command)) return std::nullopt;
  return command;
}

// The old text decides: a diff that has one is an edit, a diff without one is a write. An empty
// old text still counts as present and gives an edit. The texts are left out of the call;
// tool_result hands them on with the outcome.
doc::ToolCall from_diff(const doc::ToolDiff& diff) {
  if (diff.old_text) return tool::EditFile{diff.path, std::nullopt, std::nullopt};
  return tool::WriteFile{diff.path, std::nullopt};
}

std::optional<json::Value> input_copy(const json::Value* raw) {
  if (raw == nullptr) return std::nullopt;
  return *raw;
}

doc::ToolCall unknown(std::string name, const json::Value* raw) { return tool::Unknown{std::move(name), input_copy(raw)}; }

std::string agent_name(const json::Value* raw, std::string_view key) {
  if (auto described = first_nonempty(raw, {key})) return "Agent: " + *described;
  return "Agent";
}

// Reached for kinds that have no branch in normalize_tool_call, "other" among them. The first
// match wins: a diff, then the vendors' own subagent tool names, then the shape of the input or
// output, then the title, and the kind word last.
doc::ToolCall fallback(const json::Value& update, const std::string& kind, const std::string& title,
                       const json::Value* raw) {
  if (auto diff = diff_from_content(update)) return from_diff(*diff);
  if (grok_tool_name(update) == std::optional<std::string>("spawn_subagent")) return unknown(agent_name(raw, "description"), raw);
  static const std::string devin_tool_key = std::string(devin_vendor) + "/inferenceToolName";
  const auto* devin_tool = meta_member(update, devin_tool_key);
  if (devin_tool != nullptr && devin_tool->is_string() && devin_tool->as_string() == "run_subagent")
    return unknown(agent_name(raw, "title"), raw);
  // A subagent call recognized by its arguments alone. Both members must be present, but their
  // types are not looked at.
  if (raw != nullptr && raw->find("subagent_type") != nullptr && raw->find("prompt") != nullptr)
    return unknown(agent_name(raw, "description"), raw);
  // Output metadata that names both a session and its parent session marks a subagent run. The
  // title then supplies the label, so "Fix tests" becomes "Agent: Fix tests".
  if (const auto* output = update.find("rawOutput"); output != nullptr) {
    const auto* metadata = output->find("metadata");
    if (metadata != nullptr && metadata->is_object() && metadata->find("sessionId") != nullptr &&
        metadata->find("parentSessionId") != nullptr)
      return unknown(title.empty() ? std::string("Agent") : "Agent: " + title, raw);
  }
  // The description "Subagent task" says nothing about the work, so the title is tried next. A
  // generic title is still preferred to the bare "Task", hence the second look at `title` after
  // title_label has refused it.
  if (first_nonempty(raw, {"_toolName"}) == std::optional<std::string>("task")) {
    auto description = first_nonempty(raw, {"description"});
    if (description && *description != "Subagent task") return unknown("Task: " + *description, raw);
    if (auto label = title_label(title)) return unknown(std::move(*label), raw);
    if (!title.empty()) return unknown(title, raw);
    return unknown("Task", raw);
  }
  if (!title.empty()) return unknown(title, raw);
  return unknown(kind, raw);
}

// The guard for code that reads the text without checking again: tool_result and both message
// chunk paths dereference find("text") once this has returned true.
bool is_text_block(const json::Value& block) {
  const auto* type = block.find("type");
  const auto* text = block.find("text");
  return type != nullptr && type->is_string() && type->as_string() == "text" && text != nullptr && text->is_string();
}

doc::AgentEvent plan_call(const json::Value& update) {
  std::vector<doc::TodoItem> items;
  if (const auto* entries = update.find("entries"); entries != nullptr && entries->is_array()) {
    for (const auto& entry : entries->as_array()) {
      auto text = json::string_member_or_empty(entry, "content");
      // Completed becomes 2 and in progress 1; a pending, missing or unknown status becomes 0, so
      // no entry is lost over its status.
      switch (proto::todo_status_from_str(json::string_member_or_empty(entry, "status"))) {
        case proto::TodoStatus::Completed: items.push_back(new_todo_item(std::move(text), 2)); break;
        case proto::TodoStatus::InProgress: items.push_back(new_todo_item(std::move(text), 1)); break;
        default: items.push_back(new_todo_item(std::move(text), 0)); break;
      }
    }
  }
  return ev::ToolCall{std::string(plan_tool_id), tool::Todo{std::move(items)}};
}

}  // namespace

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With a limit of 10 and a three-byte character at bytes 8 to 10, the cut falls at 8 and the
  // character is dropped whole; cutting at 10 would leave broken UTF-8.
  auto cut = text::previous_char_boundary(text, limit);
  std::string out(text.substr(0, cut));
  out.append(truncation_marker);
  return out;
}

bool is_generic_title(std::string_view title) {
  auto trimmed = text::trim(title);
  for (auto generic : generic_titles)
    if (trimmed == generic) return true;
  return false;
}

std::optional<std::string> title_label(std::string_view title) {
  auto trimmed = text::trim(title);
  if (trimmed.empty() || is_generic_title(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

const json::Value* meta_member(const json::Value& value, std::string_view key) {
  const auto* meta = value.find("_meta");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  return meta->find(key);
}

std::optional<std::string> grok_tool_name(const json::Value& update) {
  static const std::string grok_tool_key = std::string(grok_vendor) + "/tool";
  const auto* tool_meta = meta_member(update, grok_tool_key);
  if (tool_meta == nullptr) return std::nullopt;
  const auto* name = tool_meta->find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->as_string();
}

std::optional<doc::ToolDiff> diff_from_content(const json::Value& update) {
  const auto* content = update.find("content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  // The first item of type "diff" decides. If it has no path the search ends there, without a look
  // at later diffs.
  for (const auto& item : content->as_array()) {
    if (json::string_member_or_empty(item, "type") != "diff") continue;
    auto path = json::string_member_or_empty(item, "path");
    if (path.empty()) return std::nullopt;
    doc::ToolDiff diff;
    diff.path = std::move(path);
    // A missing or null oldText leaves old_text unset, which from_diff reads as a write. Old and
    // new text are cut separately, each with its own limit.
    if (const auto* old_text = item.find("oldText"); old_text != nullptr && old_text->is_string())
      diff.old_text = truncate_text(old_text->as_string(), diff_text_limit);
    diff.new_text = truncate_text(json::string_member_or_empty(item, "newText"), diff_text_limit);
    return diff;
  }
  return std::nullopt;
}

doc::ToolCall normalize_tool_call(const json::Value& update) {
  const auto* kind_value = update.find("kind");
  // A missing or wrongly typed kind becomes "other", which matches no branch below and ends in
  // fallback.
  const std::string kind = kind_value != nullptr && kind_value->is_string() ? kind_value->as_string() : "other";
  const std::string title = json::string_member_or_empty(update, "title");
  const json::Value* raw = raw_input(update);
  // The branches below read named arguments from an object only. `raw` keeps a string or array as
  // it came, so that fallback can store it as the input of an unknown tool.
  const json::Value* raw_object = raw != nullptr && raw->is_object() ? raw : nullptr;

  if (kind == "execute") {
    if (auto command = first_nonempty(raw_object, {"command"})) return tool::Exec{std::move(*command)};
    // Agents that send no raw command may put it in the title: `ls -la` in backticks gives the
    // command ls -la. This must come before title_label, which would keep the backticks.
    if (auto command = backtick_command(title)) return tool::Exec{std::move(*command)};
    return tool::Exec{title_label(title).value_or("")};
  }
  if (kind == "read") {
    if (auto path = first_nonempty(raw_object, {"path", "file_path", "filePath"})) return tool::ReadFile{std::move(*path)};
    if (auto path = first_location_path(update)) return tool::ReadFile{std::move(*path)};
    return tool::ReadFile{title_label(title).value_or("")};
  }
  if (kind == "edit" || kind == "move" || kind == "delete") {
    // A diff comes first because it holds the path and also tells an edit from a write. Without
    // one, only an edit with a known path stays an edit; a move, a delete or an edit without a
    // path becomes ApplyPatch, whose path may be unset.
    if (auto diff = diff_from_content(update)) return from_diff(*diff);
    auto path = first_nonempty(raw_object, {"path", "file_path", "filePath"});
    if (!path) path = first_location_path(update);
    if (kind == "edit" && path) return tool::EditFile{std::move(*path), std::nullopt, std::nullopt};
    return tool::ApplyPatch{std::move(path)};
  }
  if (kind == "fetch") {
    // A url makes the call a page fetch. Without one it is recorded as a web search, with an empty
    // query if the title is generic too.
    if (auto url = first_nonempty(raw_object, {"url"})) return tool::WebFetch{std::move(*url), std::nullopt};
    auto query = first_nonempty(raw_object, {"searchTerm", "query"});
    if (!query) query = title_label(title);
    return tool::WebSearch{query.value_or("")};
  }
  if (kind == "search") {
    // searchTerm is tested alone and first, since it turns the call into a web search; the keys
    // after it give tool::Search, which can also carry a path.
    if (auto term = first_nonempty(raw_object, {"searchTerm"})) return tool::WebSearch{std::move(*term)};
    auto pattern = first_nonempty(raw_object, {"pattern", "globPattern", "query"});
    if (!pattern) pattern = title_label(title);
    return tool::Search{pattern.value_or(""), first_nonempty(raw_object, {"path"})};
  }
  return fallback(update, kind, title, raw);
}

std::optional<doc::AgentEvent> tool_result(const json::Value& update, std::string tool_call_id) {
  const auto* status = update.find("status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  const auto& word = status->as_string();
  // Only these two words end a call. An update with another status yields no result, even if it
  // already carries content.
  if (word != "completed" && word != "failed") return std::nullopt;
  std::optional<std::string> output;
  if (const auto* content = update.find("content"); content != nullptr && content->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& item : content->as_array()) {
      if (!item.is_object()) continue;
      const auto* type = item.find("type");
      if (type == nullptr || !type->is_string() || type->as_string() != "content") continue;
      const auto* block = item.find("content");
      // Empty blocks are skipped before the separator is added, so the texts "a", "" and "b" join
      // as "a\nb" without a blank line.
      if (block == nullptr || !is_text_block(*block) || block->find("text")->as_string().empty()) continue;
      if (any) joined.push_back('\n');
      joined += block->find("text")->as_string();
      any = true;
    }
    // Without any text the output stays unset rather than empty. The limit applies to the joined
    // text, not to each block.
    if (any) output = truncate_text(joined, tool_output_limit);
  }
  return ev::ToolResult{std::move(tool_call_id), word == "failed", std::move(output), diff_from_content(update)};
}

std::optional<std::string> message_chunk_text(const json::Value& update) {
  const auto* content = update.find("content");
  if (content == nullptr || !is_text_block(*content)) return std::nullopt;
  const auto& text = content->find("text")->as_string();
  // An empty chunk yields no event instead of an empty delta.
  if (text.empty()) return std::nullopt;
  return text;
}

// Null is allowed, as convert_update passes the result of find straight in. Entries without a name
// are dropped and the rest keep their order.
std::vector<doc::SlashCommand> available_commands(const json::Value* list) {
  std::vector<doc::SlashCommand> commands;
  if (list == nullptr || !list->is_array()) return commands;
  for (const auto& element : list->as_array()) {
    auto name = json::string_member_or_empty(element, "name");
    if (name.empty()) continue;
    doc::SlashCommand command{std::move(name), json::string_member_or_empty(element, "description"), std::nullopt};
    if (const auto* input = element.find("input"); input != nullptr && input->is_object())
      if (const auto* hint = input->find("hint"); hint != nullptr && hint->is_string()) command.input_hint = hint->as_string();
    commands.push_back(std::move(command));
  }
  return commands;
}

std::vector<doc::AgentEvent> convert_update(const json::Value& update) {
  std::vector<doc::AgentEvent> events;
  const auto* kind_value = update.find("sessionUpdate");
  if (kind_value == nullptr || !kind_value->is_string()) return events;
  const auto& kind = kind_value->as_string();
  if (kind == "tool_call" || kind == "tool_call_update") {
    auto id = json::string_member_or_empty(update, "toolCallId");
    // A tool_call_update may bring only a status. Normalizing such an update would usually give an
    // unknown tool named "other" with no input, so a call event is sent only when there is
    // something to describe it.
    const bool described =
        update.find("kind") != nullptr || update.find("title") != nullptr || update.find("rawInput") != nullptr;
    if (kind == "tool_call" || described || diff_from_content(update))
      events.push_back(ev::ToolCall{id, normalize_tool_call(update)});
    if (auto result = tool_result(update, id)) events.push_back(std::move(*result));
  } else if (kind == "agent_message_chunk") {
    if (auto text = message_chunk_text(update)) events.push_back(ev::TextDelta{std::move(*text)});
  } else if (kind == "agent_thought_chunk") {
    if (auto text = message_chunk_text(update)) events.push_back(ev::ReasoningDelta{std::move(*text)});
  } else if (kind == "usage_update") {
    auto used = json::uint_member(update, "used");
    std::optional<std::uint64_t> size;
    // The first key that holds a number ends the search, even if that number is 0, which leaves
    // the size unset. With max 0 and size 200000, no size is reported.
    for (auto key : {"max", "limit", "size", "contextWindow", "context_window"}) {
      if (auto found = json::uint_member(update, key)) {
        if (*found != 0) size = found;
        break;
      }
    }
    if (used || size) events.push_back(ev::ContextUsage{used, size});
  } else if (kind == "available_commands_update") {
    events.push_back(ev::AvailableCommands{available_commands(update.find("availableCommands"))});
  } else if (kind == "plan") {
    // A plan update brings no outcome of its own, so a successful result follows at once under the
    // same fixed id; without it the call would stay unfinished.
    events.push_back(plan_call(update));
    events.push_back(ev::ToolResult{std::string(plan_tool_id), false, std::nullopt, std::nullopt});
  }
  return events;
}

std::vector<doc::AgentEvent> convert_update(json::Value&& update) {
  const auto* kind_value = update.find("sessionUpdate");
  const bool message = kind_value != nullptr && kind_value->is_string() && kind_value->as_string() == "agent_message_chunk";
  const bool thought = kind_value != nullptr && kind_value->is_string() && kind_value->as_string() == "agent_thought_chunk";
  // Inside the function `update` is an lvalue, so this call picks the copying overload and does
  // not recurse.
  if (!message && !thought) return convert_update(std::as_const(update));
  std::vector<doc::AgentEvent> events;
  // Mutable access is needed to move the text out. The checks run before the move, and afterwards
  // the caller must not rely on the text in its update.
  auto* content = update.as_object().find("content");
  if (content == nullptr || !is_text_block(*content)) return events;
  auto& text = content->as_object().find("text")->as_string();
  if (text.empty()) return events;
  if (message) events.push_back(ev::TextDelta{std::move(text)});
  else events.push_back(ev::ReasoningDelta{std::move(text)});
  return events;
}

}  // namespace tessarin::harness::acp
