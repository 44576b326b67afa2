/*
 * Translates the shim's tool frames into the engine's agent events. tool_frame_events reads a
 * frame's id, name, phase and parent, has tool_call_from_sdk turn the name and arguments into a
 * typed call, and wraps the events of a subagent's tools under the parent's id. A "task" call
 * without a parent also opens and closes a subagent stream under its own id. Arguments of an
 * unexpected shape become empty texts or absent values instead of errors.
 */
#include "harness/cursor/tool_calls.hpp"

#include <initializer_list>

#include "base/json/members.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/cursor/tool_input.hpp"
#include "proto/agent_vocabulary.hpp"

namespace tessarin::harness::cursor {

namespace {

using Keys = std::initializer_list<std::string_view>;

// The first of `keys` that holds a string.
const std::string* first_text(const json::Value& args, Keys keys) {
  // The pointer returned points into `args` and is valid only as long as that value. An empty
  // string counts as found and ends the search.
  if (!args.is_object()) return nullptr;
  for (auto key : keys)
    if (const auto* v = args.find(key); v && v->is_string()) return &v->as_string();
  return nullptr;
}

std::string text_or_empty(const json::Value& args, Keys keys) {
  const auto* t = first_text(args, keys);
  return t ? *t : std::string();
}

std::optional<std::string> optional_text(const json::Value& args, Keys keys) {
  const auto* t = first_text(args, keys);
  return t ? std::optional(*t) : std::nullopt;
}

std::uint8_t status_code(proto::TodoStatus status) {
  switch (status) {
    case proto::TodoStatus::Completed: return 2;
    case proto::TodoStatus::InProgress: return 1;
    case proto::TodoStatus::Pending: return 0;
  }
  // Reached only by a value outside the enum, which then counts as pending.
  return 0;
}

doc::TodoItem todo_item(const json::Value& element) {
  // An element that is not an object still yields an empty item, so the list keeps its length and
  // order.
  if (!element.is_object()) return new_todo_item("", 0);
  std::uint8_t status = 0;
  // A true "completed" wins over "status". With {"completed": false, "status": "in_progress"} the
  // status decides and gives 1.
  if (const auto* c = element.find("completed"); c && c->is_bool() && c->as_bool()) status = 2;
  else status = status_code(proto::todo_status_from_str(text_or_empty(element, {"status"})));
  return new_todo_item(text_or_empty(element, {"content", "text"}), status);
}

std::vector<doc::TodoItem> todo_items(const json::Value& args) {
  const json::Value* list = json::member(&args, "todos");
  if (!list) {
    list = json::member(&args, "items");
    if (list && !list->is_array()) list = nullptr;
  }
  std::vector<doc::TodoItem> items;
  if (list && list->is_array())
    for (const auto& element : list->as_array()) items.push_back(todo_item(element));
  return items;
}

std::optional<json::Value> input_of(const json::Value& args) { return optional_tool_input(!args.is_null(), args); }

std::string file_path(const json::Value& args) { return text_or_empty(args, {"path", "filePath", "file_path"}); }

}  // namespace

doc::ToolCall tool_call_from_sdk(std::string_view name, const json::Value& args) {
  using namespace doc::tool;
  if (name == "shell") return Exec{text_or_empty(args, {"command"})};
  if (name == "read") return ReadFile{file_path(args)};
  if (name == "write") return WriteFile{file_path(args), std::nullopt};
  if (name == "edit") return EditFile{file_path(args), std::nullopt, std::nullopt};
  // Delete is passed on as an Unknown call whose label carries the path, with the arguments kept
  // as input.
  if (name == "delete") return Unknown{"Delete: " + file_path(args), input_of(args)};
  if (name == "grep")
    return Search{text_or_empty(args, {"pattern", "query"}), optional_text(args, {"path", "directory"})};
  if (name == "glob") return Glob{text_or_empty(args, {"pattern", "globPattern"})};
  if (name == "webFetch") return WebFetch{text_or_empty(args, {"url"}), std::nullopt};
  if (name == "webSearch") return WebSearch{text_or_empty(args, {"query", "search"})};
  if (name == "updateTodos") return Todo{todo_items(args)};
  if (name == "mcp") {
    // "args" wins whenever the key is there, whatever it holds.
    const json::Value* input = json::member(&args, "args");
    if (!input) input = json::member(&args, "input");
    return Mcp{text_or_empty(args, {"server", "serverName"}), text_or_empty(args, {"tool", "toolName"}),
               input ? *input : json::Value()};
  }
  if (name == "task") {
    const auto label = text_or_empty(args, {"description", "prompt"});
    return Unknown{label.empty() ? std::string("Agent") : "Agent: " + label, input_of(args)};
  }
  // A tool not matched above keeps its SDK name and its arguments, so a new tool still shows up.
  return Unknown{std::string(name), input_of(args)};
}

doc::AgentEvent wrap_subagent(const std::optional<std::string>& parent, doc::AgentEvent event) {
  // Without a parent the event belongs to the main conversation and passes through unchanged.
  if (!parent) return event;
  return subagent_event(*parent, event);
}

std::vector<doc::AgentEvent> tool_frame_events(const json::Value& frame) {
  const auto text = [&](std::string_view key) -> const std::string* {
    const auto* v = json::member(&frame, key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  const std::string id = text("id") ? *text("id") : std::string();
  const std::string name = text("name") ? *text("name") : std::string("tool");
  const json::Value* args_member = json::member(&frame, "args");
  // Missing arguments become null, for which input_of reports no input.
  const json::Value args = args_member ? *args_member : json::Value();
  const std::string phase = text("phase") ? *text("phase") : std::string();
  const std::optional<std::string> parent = text("parent") ? std::optional(*text("parent")) : std::nullopt;
  // A task started inside a subagent has a parent and is reported as a plain tool call there,
  // without a stream of its own.
  const bool top_level_task = name == "task" && !parent;

  std::vector<doc::AgentEvent> out;
  if (phase != "start" && phase != "end") return out;
  // Both phases send the call under the same id, so an "end" whose "start" was never seen still
  // has a call before its result. A top-level task that ends gives ToolCall, ToolResult and then
  // the subagent's Done.
  out.push_back(wrap_subagent(parent, doc::event::ToolCall{id, tool_call_from_sdk(name, args)}));
  if (phase == "start") {
    if (top_level_task) {
      // The prompt comes first here, since it opens the subagent's conversation; the label in
      // tool_call_from_sdk prefers the description. A blank text sends no message.
      const json::Value* opening = json::member(&args, "prompt");
      if (!opening) opening = json::member(&args, "description");
      if (opening && opening->is_string() &&
          opening->as_string().find_first_not_of(" \t\r\n\f\v") != std::string::npos)
        out.push_back(subagent_event(id, doc::event::UserMessage{opening->as_string()}));
    }
    return out;
  }
  const auto* error = json::member(&frame, "error");
  // Only a literal true marks a failure; a missing "error" or one of another type counts as
  // success.
  const bool failed = error && error->is_bool() && error->as_bool();
  out.push_back(wrap_subagent(parent, doc::event::ToolResult{id, failed, std::nullopt, std::nullopt}));
  if (top_level_task) {
    doc::event::Done done;
    done.status = failed ? doc::DoneStatus::Errored : doc::DoneStatus::Completed;
    // Done goes out under the task's own id, the same one its opening message used, and so ends
    // that subagent's stream and not the main one.
    out.push_back(subagent_event(id, done));
  }
  return out;
}

}  // namespace tessarin::harness::cursor
