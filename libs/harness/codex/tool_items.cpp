/*
 * Turns one Codex thread item, given as JSON, into the agent events for its start or completion.
 * item_events picks a branch by the item's type text, in camelCase or snake_case; plain cases hand
 * a call and an error flag to tool_events, while commands, MCP calls and images build their events
 * themselves because they repeat or add different things on completion. No state is kept between
 * the two moments, so the item's id is what ties a result to its call.
 */
#include "harness/codex/tool_items.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/json/members.hpp"

namespace tessarin::harness::codex {

namespace ev = doc::event;
namespace tool = doc::tool;

namespace {

// Counted in bytes, not characters; longer command output loses its beginning and keeps its end.
constexpr std::size_t output_limit = 16384;

bool type_is(std::string_view type, std::string_view camel, std::string_view snake) {
  return type == camel || type == snake;
}

// The start gives only the call and the completion only the result, so the command text is not
// repeated.
std::vector<doc::AgentEvent> command_events(const json::Value& item, bool completed) {
  auto id = json::first_string_member_or_empty(item, {"id"});
  if (!completed) return {ev::ToolCall{id, tool::Exec{json::first_string_member_or_empty(item, {"command"})}}};
  auto output = output_tail(json::first_string_member_or_empty(item, {"aggregatedOutput", "aggregated_output"}));
  bool is_error = json::first_string_member_or_empty(item, {"status"}) == "failed";
  // The exit code can add an error but not clear one: code 2 is an error whatever the status, and
  // status "failed" stays an error with code 0. Without a code the status decides alone.
  if (auto code = json::int_of(json::first_member(item, {"exitCode", "exit_code"})); code && *code != 0) is_error = true;
  ev::ToolResult result{id, is_error, std::nullopt, std::nullopt};
  // Empty output stays unset, so a silent command differs from one that carries text.
  if (!output.empty()) result.output = std::move(output);
  return {std::move(result)};
}

// Only a list of exactly one change can name its file. Two changes, an empty list or a missing one
// give a patch without a path.
doc::ToolCall file_change_call(const json::Value& item) {
  const auto* changes = item.find("changes");
  if (changes == nullptr || !changes->is_array() || changes->as_array().size() != 1) return tool::ApplyPatch{};
  const auto& change = changes->as_array().front();
  auto path = json::first_string_member_or_empty(change, {"path"});
  // The kind is a word, or (in newer app servers) an object naming it.
  auto kind = json::string_member_or_empty(change, "kind");
  // An object form replaces what was read above: a kind of {"type":"add"} ends as "add", just like
  // the plain word.
  if (const auto* k = change.find("kind"); k != nullptr && k->is_object()) kind = json::string_member_or_empty(*k, "type");
  if (kind == "add") return tool::WriteFile{path, std::nullopt};
  if (kind == "delete") return tool::ApplyPatch{path};
  // Any other kind counts as an edit, a missing or unknown one included.
  return tool::EditFile{path, std::nullopt, std::nullopt};
}

// A completion repeats the call, adds the result, and ends with either an error or the image,
// never both.
std::vector<doc::AgentEvent> image_events(const json::Value& item, bool completed) {
  auto id = json::first_string_member_or_empty(item, {"id"});
  doc::ToolCall call = tool::Unknown{"Generate image", std::nullopt};
  if (!completed) return {ev::ToolCall{id, call}};
  auto saved = json::first_string_member_or_empty(item, {"savedPath", "saved_path"});
  auto status = json::first_string_member_or_empty(item, {"status"});
  std::optional<std::string> error;
  // The order of these checks decides the message: a failure member wins over the status, and the
  // status over a missing file. A cancelled item without a saved path therefore reports a failed
  // generation, not an absent file.
  if (const auto* failure = item.find("failure"); failure != nullptr && !failure->is_null()) {
    auto type = failure->is_object() ? json::string_member_or_empty(*failure, "type") : std::string();
    error = type == "usage_limit_exceeded" || type == "usageLimitExceeded" ? "Image generation usage limit exceeded"
                                                                            : "Image generation failed";
  } else if (status == "cancelled" || status == "canceled" || status == "failed") {
    error = "Image generation failed";
  } else if (text::trim(saved).empty()) {
    error = "Image generation completed without a saved file";
  }
  std::vector<doc::AgentEvent> out;
  out.push_back(ev::ToolCall{id, call});
  out.push_back(ev::ToolResult{id, error.has_value(), std::nullopt, std::nullopt});
  if (error) {
    out.push_back(ev::Error{*error});
  } else {
    // Only the last path component is kept: /tmp/a/cat.png gives cat.png. A path ending in a slash
    // has no such component, and that case and a name that is not valid UTF-8 both fall back to a
    // fixed name.
    auto file = std::filesystem::path(saved).filename().string();
    if (file.empty() || !text::is_valid_utf8(file)) file = "generated.png";
    // The image needs an id apart from the one its call and result share: item "7" gives
    // "7:image".
    out.push_back(ev::GeneratedImage{fmt::format("{}:image", id), saved, file, ""});
  }
  return out;
}

std::string collab_name(const json::Value& item) {
  if (is_spawn_agent_call(item)) return "Agent";
  auto tool_name = json::first_string_member_or_empty(item, {"tool"});
  if (tool_name == "wait") return "Wait for agents";
  if (tool_name == "sendInput" || tool_name == "send_input") return "Send agent message";
  if (tool_name == "closeAgent" || tool_name == "close_agent") return "Close agent";
  if (tool_name == "resumeAgent" || tool_name == "resume_agent") return "Resume agent";
  // A tool without a wording of its own still shows its name: "pause" gives "Agent control:
  // pause".
  return fmt::format("Agent control: {}", tool_name);
}

// Names the activity after the last non-empty segment of the agent path. For "root/fix//" the loop
// sees "root", "fix" and an empty segment, which does not replace "fix", so the result is "Agent:
// fix". The views point into the local path, which must live until the text is formatted.
std::string activity_name(const json::Value& item) {
  auto path = json::first_string_member_or_empty(item, {"agentPath"});
  std::string_view rest(path);
  std::string_view last;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (!segment.empty()) last = segment;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return last.empty() ? std::string("Agent") : fmt::format("Agent: {}", last);
}

}  // namespace

std::string item_type(const json::Value& item) { return json::string_member_or_empty(item, "type"); }

// The id is copied into the call and moved only into the result, which is built last; moving it
// sooner would leave the result without its id.
std::vector<doc::AgentEvent> tool_events(std::string id, doc::ToolCall call, bool completed, bool is_error) {
  std::vector<doc::AgentEvent> out;
  out.push_back(ev::ToolCall{id, std::move(call)});
  if (completed) out.push_back(ev::ToolResult{std::move(id), is_error, std::nullopt, std::nullopt});
  return out;
}

// Type and tool must both match: a "wait" call has the same type but launches nothing.
bool is_spawn_agent_call(const json::Value& item) {
  auto type = item_type(item);
  if (!type_is(type, "collabAgentToolCall", "collab_agent_tool_call")) return false;
  auto tool_name = json::string_member_or_empty(item, "tool");
  return tool_name == "spawnAgent" || tool_name == "spawn_agent";
}

std::vector<doc::AgentEvent> item_events(const json::Value& item, bool completed) {
  const auto type = item_type(item);
  const auto id = json::first_string_member_or_empty(item, {"id"});
  const auto status = json::first_string_member_or_empty(item, {"status"});
  if (type_is(type, "commandExecution", "command_execution")) return command_events(item, completed);
  // A change that was declined counts as an error, just like one that failed.
  if (type_is(type, "fileChange", "file_change"))
    return tool_events(id, file_change_call(item), completed, status == "failed" || status == "declined");
  if (type_is(type, "webSearch", "web_search"))
    return tool_events(id, tool::WebSearch{json::first_string_member_or_empty(item, {"query"})}, completed, false);
  if (type_is(type, "todoList", "todo_list")) {
    std::vector<doc::TodoItem> items;
    if (const auto* list = item.find("items"); list != nullptr && list->is_array()) {
      for (const auto& entry : list->as_array()) {
        // An entry with no readable flag counts as not done.
        auto done = json::bool_of(json::first_member(entry, {"completed", "done"}));
        items.push_back(doc::TodoItem::make(json::first_string_member_or_empty(entry, {"text"}), done.value_or(false)));
      }
    }
    return tool_events(id, tool::Todo{std::move(items)}, completed, false);
  }
  if (type_is(type, "mcpToolCall", "mcp_tool_call")) {
    // As with commands, completion gives the result alone; server, tool and arguments belong to
    // the start event.
    if (completed) return {ev::ToolResult{id, status == "failed", std::nullopt, std::nullopt}};
    std::optional<json::Value> input;
    if (const auto* args = item.find("arguments"); args != nullptr && !args->is_null()) input = *args;
    return {ev::ToolCall{id, tool::Mcp{json::first_string_member_or_empty(item, {"server"}), json::first_string_member_or_empty(item, {"tool"}), std::move(input)}}};
  }
  if (type_is(type, "imageGeneration", "image_generation")) return image_events(item, completed);
  // The whole item goes along as the call's input, so details that the short name drops are still
  // there.
  if (type_is(type, "collabAgentToolCall", "collab_agent_tool_call"))
    return tool_events(id, tool::Unknown{collab_name(item), item}, completed, status == "errored" || status == "failed");
  if (type_is(type, "subAgentActivity", "sub_agent_activity")) {
    auto kind = json::string_member_or_empty(item, "kind");
    // Other kinds give no events, so further activity of a subagent does not appear as one more
    // call.
    if (kind != "started" && kind != "spawned") return {};
    return tool_events(id, tool::Unknown{activity_name(item), item}, completed, false);
  }
  if (type == "error") return {ev::Error{json::first_string_member_or_empty(item, {"message"})}};
  return {};
}

// Of 20000 bytes, the cut is sought from byte 3616. That byte may lie inside a multi-byte
// character, so the boundary search decides the real start and the tail can be slightly shorter
// than the limit.
std::string output_tail(std::string_view text) {
  if (text.size() <= output_limit) return std::string(text);
  return std::string(text.substr(text::next_char_boundary(text, text.size() - output_limit)));
}

// Elements without a text are skipped, so positions in the result need not match those in the
// array. Anything but an array gives an empty list.
std::vector<std::string> content_texts(const json::Value& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array.as_array())
    if (auto text = json::string_member_copy(element, "text")) out.push_back(std::move(*text));
  return out;
}

}  // namespace tessarin::harness::codex
