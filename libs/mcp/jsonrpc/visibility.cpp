#include "mcp/jsonrpc/visibility.hpp"

#include <algorithm>
#include <array>

#include "mcp/catalogue/families.hpp"
#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp::jsonrpc {

namespace {

// Tools that act on the agent's own chat.
constexpr std::array<std::string_view, 6> chat_only = {"show_visual",      "show_html",          "html_preview",
                                                       "link_pull_request", "unlink_pull_request", "list_pull_requests"};
constexpr std::array<std::string_view, 2> automation_only = {"report_result", "reschedule_automation"};
// Built and tested, but not offered until their handlers land.
constexpr std::array<std::string_view, 0> not_yet_offered = {};

bool listed_in(auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The catalogue never changes within a process: built once, copied per listing.
const std::vector<ToolDefinition>& catalogue_once() {
  static const std::vector<ToolDefinition> built = catalogue::definitions();
  return built;
}

bool hidden(std::string_view name, bool chat, bool automation) {
  return listed_in(not_yet_offered, name) || (!chat && listed_in(chat_only, name)) ||
         (!automation && listed_in(automation_only, name));
}

}  // namespace

std::vector<ToolDefinition> visible_tools(const std::optional<std::string>& chat_id, const env::Environment& env) {
  const bool automation = chat_id && automation_run_from_env(env);
  std::vector<ToolDefinition> tools;
  for (const auto& t : catalogue_once())
    if (!hidden(t.name, chat_id.has_value(), automation)) tools.push_back(t);
  return tools;
}

bool is_visible_tool(const std::optional<std::string>& chat_id, const env::Environment& env, std::string_view name) {
  const auto& tools = catalogue_once();
  if (std::none_of(tools.begin(), tools.end(), [&](const ToolDefinition& t) { return t.name == name; })) return false;
  return !hidden(name, chat_id.has_value(), chat_id && automation_run_from_env(env));
}

json::Value tool_list_json(std::vector<ToolDefinition> tools) {
  json::Array out;
  out.reserve(tools.size());
  for (auto& tool : tools) {
    json::Object entry;
    entry.set("name", json::Value(tool.name));
    entry.set("description", json::Value(tool.description));
    entry.set("inputSchema", std::move(tool.input_schema));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tessarin::mcp::jsonrpc
