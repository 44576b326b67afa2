// Small shared words about agents: todo states and the mapping of an agent's
// free-form status words to them, per-option details of an agent's
// question, the test for a subagent launch, the rule for names passed
// through MCP tools, and a per-name setting with a default.
//
// Pure functions and plain records, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::proto {

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };
TESSARIN_JSON_ENUM(TodoStatus, (Pending, "pending"), (InProgress, "inProgress"), (Completed, "completed"));

// Exact, case-sensitive: "done"/"complete"/"completed" and
// "active"/"inProgress"/"in_progress"/"in-progress"; anything else is pending.
TodoStatus todo_status_from_str(std::string_view word);

struct UserInputOptionDetail {
  std::optional<std::string> description;
  std::optional<std::string> preview;
  friend bool operator==(const UserInputOptionDetail&, const UserInputOptionDetail&) = default;
};
TESSARIN_JSON_RECORD(UserInputOptionDetail, "UserInputOptionDetail", (description, "description", default_absent),
                     (preview, "preview", default_absent));

// One detail per option, in order: an object's "description" and "preview"
// when they are strings with something besides white space (kept
// untrimmed). Empty when no option has either.
std::vector<UserInputOptionDetail> option_details_from_json(std::span<const json::Value> options);

// A tool name that launches a subagent: "Agent" or "Agent: ..." (what the
// chat records' tool calls test for their MCP tool or unknown tool name).
bool is_subagent_tool_name(std::string_view name);

namespace mcp {
// 1 to 64 bytes of ASCII letters, digits, ".", "-", "_", not starting with ".".
bool is_valid_name(std::string_view name);
}  // namespace mcp

// Per-name values with a default: the first entry whose name matches wins.
template <class T>
struct NamedOverrides {
  std::vector<std::pair<std::string, T>> entries;
  T default_value{};

  const T& value_for(std::string_view name) const {
    for (const auto& [n, v] : entries)
      if (n == name) return v;
    return default_value;
  }
};

}  // namespace tessarin::proto
