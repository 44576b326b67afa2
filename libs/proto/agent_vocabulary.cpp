/*
 * Maps agents' free-form words and names to fixed answers by plain comparison, without folding
 * case or trimming the input first.
 */
#include "proto/agent_vocabulary.hpp"

#include "base/text/unicode.hpp"

namespace tessarin::proto {

TodoStatus todo_status_from_str(std::string_view word) {
  if (word == "done" || word == "complete" || word == "completed") return TodoStatus::Completed;
  if (word == "active" || word == "inProgress" || word == "in_progress" || word == "in-progress")
    return TodoStatus::InProgress;
  return TodoStatus::Pending;
}

namespace {
std::optional<std::string> meaningful_string(const json::Value& option, std::string_view key) {
  const json::Value* member = option.find(key);
  // Trimming only decides whether the text counts; the untrimmed original is returned.
  if (!member || !member->is_string() || text::trim(member->as_string()).empty()) return std::nullopt;
  return member->as_string();
}
}  // namespace

std::vector<UserInputOptionDetail> option_details_from_json(std::span<const json::Value> options) {
  std::vector<UserInputOptionDetail> details;
  details.reserve(options.size());
  // Tells "no details at all" from "some options lack them". If only the second of two options has
  // a preview, both entries stay, so indexes still match the options; if neither has any, the
  // result is empty.
  bool any = false;
  for (const auto& option : options) {
    UserInputOptionDetail detail{meaningful_string(option, "description"), meaningful_string(option, "preview")};
    any = any || detail.description || detail.preview;
    details.push_back(std::move(detail));
  }
  if (!any) details.clear();
  return details;
}

// The space after the colon counts: "Agent: docs" matches, "Agent:docs" and "Agents" do not.
bool is_subagent_tool_name(std::string_view name) { return name == "Agent" || name.starts_with("Agent: "); }

bool mcp::is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  // Checked byte by byte, so any non-ASCII letter fails on its first UTF-8 byte.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tessarin::proto
