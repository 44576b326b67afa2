#include <array>

#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp {

namespace {

using Family = std::span<const ToolRow> (*)();

// The routing order: show_visual, desktop, designs, HTML pages, simulators, mesh, pull
// requests, automations, then the single chat and device tools. A family
// joins here with its table; the first row whose name matches wins.
constexpr std::array<Family, 13> families = {&visual_rows,       &desktop_rows,      &design_rows,
                                            &html_rows,         &simulator_rows,    &mesh_rows,
                                            &pull_request_rows, &automation_rows,   &identity_and_catalog_rows,
                                            &chat_listing_rows, &chat_reading_rows, &delegation_rows,
                                            &chat_command_rows};

}  // namespace

bool automation_run_from_env(const env::Environment& env) {
  auto value = env.raw("TESSARIN_AUTOMATION_RUN");
  return value && !value->empty();
}

Result<std::string> require(const std::optional<std::string>& value, std::string_view message) {
  if (!value) return fail(std::string(message));
  return *value;
}

rt::Awaitable<ToolOutcome> call_tool(McpTools& tools, std::string name, json::Value arguments) {
  for (Family family : families)
    for (const ToolRow& row : family())
      if (row.name == name) co_return co_await row.handler(tools, std::move(name), std::move(arguments));
  co_return fail("unknown tool: " + name);
}

}  // namespace tessarin::mcp
