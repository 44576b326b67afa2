/*
 * Runs a tool by name: call_tool() finds its catalogue entry and awaits the handler bound there,
 * and an entry without a handler is answered like an unknown name.
 */
#include "mcp/catalogue/families.hpp"
#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp {

bool automation_run_from_env(const env::Environment& env) {
  auto value = env.raw("TESSARIN_AUTOMATION_RUN");
  // A variable that is set but empty counts as not set.
  return value && !value->empty();
}

Result<std::string> require(const std::optional<std::string>& value, std::string_view message) {
  if (!value) return fail(std::string(message));
  return *value;
}

rt::Awaitable<ToolOutcome> call_tool(McpTools& tools, std::string name, json::Value arguments) {
  const ToolDefinition* tool = catalogue::find_tool(name);
  if (!tool || !tool->handler) co_return fail("unknown tool: " + name);
  co_return co_await tool->handler(tools, std::move(name), std::move(arguments));
}

}  // namespace tessarin::mcp
