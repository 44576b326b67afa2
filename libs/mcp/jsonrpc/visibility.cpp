/*
 * Filters the tool catalogue by audience and writes the result as JSON. The listing and the check
 * of a single name go through the same offered() test, so a tool left out of the list is also
 * refused by name. tool_list_json owns the copies it is given and can move their schemas out.
 */
#include "mcp/jsonrpc/visibility.hpp"

#include "mcp/catalogue/families.hpp"
#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp::jsonrpc {

namespace {

bool offered(const ToolDefinition& tool, bool chat, bool automation) {
  switch (tool.audience) {
    case Audience::Everyone: return true;
    case Audience::InChat: return chat;
    case Audience::InAutomationRun: return automation;
  }
  return false;
}

}  // namespace

std::vector<ToolDefinition> visible_tools(const std::optional<std::string>& chat_id, const env::Environment& env) {
  // The environment is asked only when there is a chat id; without one both the chat and the
  // automation flags are false.
  const bool automation = chat_id && automation_run_from_env(env);
  std::vector<ToolDefinition> tools;
  for (const auto& t : catalogue::built())
    if (offered(t, chat_id.has_value(), automation)) tools.push_back(t);
  return tools;
}

bool is_visible_tool(const std::optional<std::string>& chat_id, const env::Environment& env, std::string_view name) {
  const ToolDefinition* tool = catalogue::find_tool(name);
  return tool && offered(*tool, chat_id.has_value(), chat_id && automation_run_from_env(env));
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
