// Tool calls and the file changes they made: the engine's one description of
// an action an agent took through a tool (`ToolCall`, twelve kinds under
// "kind"), the entries of an agent's todo list, one changed file
// (`ToolDiff`) and its line counts (`ToolDiffStat`). Every store, frame and
// journal line carries these forms.
//
// Plain values; the functions here are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::doc {

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };
TESSARIN_JSON_ENUM(TodoStatus, (Pending, "pending"), (InProgress, "inProgress"), (Completed, "completed"));

// A todo item's status as read: a known status, or anything else (null, an
// unknown word, a number) which counts as no status. Agents invent statuses
// ("cancelled"); an item is never refused for its status, and what is not
// understood is not written back.
struct TodoStatusField : std::variant<TodoStatus, json::Value> {
  using variant::variant;
  TodoStatusField() : variant(std::in_place_index<1>) {}
  std::optional<TodoStatus> get() const {
    if (index() == 0) return std::get<0>(*this);
    return std::nullopt;
  }
  friend bool operator==(const TodoStatusField& a, const TodoStatusField& b) { return a.get() == b.get(); }
};
TESSARIN_JSON_UNTAGGED(TodoStatusField, "TodoStatus");

struct TodoItem {
  std::string text;
  bool done = false;
  TodoStatusField status;

  static TodoItem make(std::string text, bool done, std::optional<TodoStatus> status = std::nullopt) {
    TodoItem item{std::move(text), done, {}};
    if (status) item.status = *status;
    return item;
  }
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};
TESSARIN_JSON_RECORD(TodoItem, "TodoItem",
  (text, "text", required),
  (done, "done", required),
  (status, "status", defaulted, skip_default));

namespace tool {

struct Exec {
  std::string command;
  friend bool operator==(const Exec&, const Exec&) = default;
};
TESSARIN_JSON_RECORD(Exec, "Exec", (command, "command", required));

struct ReadFile {
  std::string path;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
TESSARIN_JSON_RECORD(ReadFile, "ReadFile", (path, "path", required));

struct WriteFile {
  std::string path;
  std::optional<std::string> content;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};
TESSARIN_JSON_RECORD(WriteFile, "WriteFile", (path, "path", required), (content, "content", optional));

struct EditFile {
  std::string path;
  std::optional<std::string> old_string;
  std::optional<std::string> new_string;
  friend bool operator==(const EditFile&, const EditFile&) = default;
};
TESSARIN_JSON_RECORD(EditFile, "EditFile",
  (path, "path", required),
  (old_string, "old_string", optional),
  (new_string, "new_string", optional));

struct ApplyPatch {
  std::optional<std::string> path;
  friend bool operator==(const ApplyPatch&, const ApplyPatch&) = default;
};
TESSARIN_JSON_RECORD(ApplyPatch, "ApplyPatch", (path, "path", optional));

struct Search {
  std::string pattern;
  std::optional<std::string> path;
  friend bool operator==(const Search&, const Search&) = default;
};
TESSARIN_JSON_RECORD(Search, "Search", (pattern, "pattern", required), (path, "path", optional));

struct Glob {
  std::string pattern;
  friend bool operator==(const Glob&, const Glob&) = default;
};
TESSARIN_JSON_RECORD(Glob, "Glob", (pattern, "pattern", required));

struct WebFetch {
  std::string url;
  std::optional<std::string> prompt;
  friend bool operator==(const WebFetch&, const WebFetch&) = default;
};
TESSARIN_JSON_RECORD(WebFetch, "WebFetch", (url, "url", required), (prompt, "prompt", optional));

struct WebSearch {
  std::string query;
  friend bool operator==(const WebSearch&, const WebSearch&) = default;
};
TESSARIN_JSON_RECORD(WebSearch, "WebSearch", (query, "query", required));

struct Todo {
  std::vector<TodoItem> items;
  friend bool operator==(const Todo&, const Todo&) = default;
};
TESSARIN_JSON_RECORD(Todo, "Todo", (items, "items", defaulted));

struct Mcp {
  std::string server;
  std::string tool;
  std::optional<json::Value> input;
  friend bool operator==(const Mcp&, const Mcp&) = default;
};
TESSARIN_JSON_RECORD(Mcp, "Mcp", (server, "server", required), (tool, "tool", required), (input, "input", optional));

struct Unknown {
  std::string name;
  std::optional<json::Value> input;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
TESSARIN_JSON_RECORD(Unknown, "Unknown", (name, "name", required), (input, "input", optional));

}  // namespace tool

struct ToolCall : std::variant<tool::Exec, tool::ReadFile, tool::WriteFile, tool::EditFile, tool::ApplyPatch,
                               tool::Search, tool::Glob, tool::WebFetch, tool::WebSearch, tool::Todo, tool::Mcp,
                               tool::Unknown> {
  using variant::variant;
  friend bool operator==(const ToolCall& a, const ToolCall& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNION(ToolCall, "ToolCall", "kind",
  (tool::Exec, "exec"), (tool::ReadFile, "readFile"), (tool::WriteFile, "writeFile"),
  (tool::EditFile, "editFile"), (tool::ApplyPatch, "applyPatch"), (tool::Search, "search"),
  (tool::Glob, "glob"), (tool::WebFetch, "webFetch"), (tool::WebSearch, "webSearch"),
  (tool::Todo, "todo"), (tool::Mcp, "mcp"), (tool::Unknown, "unknown"));

struct ToolDiff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  friend bool operator==(const ToolDiff&, const ToolDiff&) = default;
};
TESSARIN_JSON_RECORD(ToolDiff, "ToolDiff",
  (path, "path", required),
  (old_text, "oldText", optional),
  (new_text, "newText", required));

struct ToolDiffStat {
  std::string path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  friend bool operator==(const ToolDiffStat&, const ToolDiffStat&) = default;
};
TESSARIN_JSON_RECORD(ToolDiffStat, "ToolDiffStat",
  (path, "path", required),
  (additions, "additions", required),
  (deletions, "deletions", required));

// True when the call launched a subagent: an "mcp" call whose tool, or an
// "unknown" call whose name, is "Agent" or begins with "Agent: ".
bool is_subagent(const ToolCall& call);

// The model hints of a subagent launch ("model", "modelId", "model_id",
// "subagent_model", "subagent_type", trimmed, non-empty strings only), in
// that order; nullopt when the call is no launch or has none.
std::optional<json::Value> subagent_model(const ToolCall& call);

// Lines added and deleted by one file change: a new file counts its lines;
// otherwise a minimal line diff (line ends are part of a line).
ToolDiffStat diff_stat_from_diff(const ToolDiff& diff);

}  // namespace tessarin::doc
