// The bridge's server state and the tool-call dispatcher. `McpTools` holds
// what every handler shares: the engine link (the only road to the engine)
// and the handlers' own members. `call_tool` routes a name to its family's
// row, in the routing order below, and runs the handler.
//
// One McpTools per bridge process, shared by every request task; it is read
// only, and its members guard their own mutable parts. Handlers run in the
// request's task, with no deadline from the dispatcher.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "mcp/link/engine_link.hpp"
#include "mcp/tools/pending_turns.hpp"

namespace tessarin::mcp {

class McpProxy;

struct McpTools {
  McpTools(std::shared_ptr<EngineLink> link, env::Environment env) : link(std::move(link)), env(std::move(env)) {}
  McpTools(const McpTools&) = delete;
  McpTools& operator=(const McpTools&) = delete;

  std::shared_ptr<EngineLink> link;
  // Read anew whenever a setting of the environment is asked (the automation flag).
  env::Environment env;
  // The baselines sends leave for later waits.
  PendingTurns pending_turns;
  // An automation run's own tool servers; none outside a run's chat.
  std::shared_ptr<McpProxy> proxy;
};

// True when TESSARIN_AUTOMATION_RUN is set and not empty (any bytes).
bool automation_run_from_env(const env::Environment& env);

// A tool's outcome: its result value, or the error whose chain the agent reads.
using ToolOutcome = Result<json::Value>;

// One tool of a family: its exact name and its handler, which gets the tool
// name (families share handlers) and the arguments as the request sent them.
using ToolHandler = rt::Awaitable<ToolOutcome> (*)(McpTools& tools, std::string name, json::Value arguments);
struct ToolRow {
  std::string_view name;
  ToolHandler handler;
};

// The families, each a table defined in its own file, in routing order.
// desktop.
std::span<const ToolRow> desktop_rows();
std::span<const ToolRow> pull_request_rows();
// mesh.
std::span<const ToolRow> mesh_rows();
std::span<const ToolRow> automation_rows();
// create_chat, send_message, wait_for_turn, create_chats, send_messages.
std::span<const ToolRow> delegation_rows();
// interrupt_chat, respond_to_input, archive_chat.
std::span<const ToolRow> chat_command_rows();
// whoami, list_devices, list_projects, list_harnesses, list_models.
std::span<const ToolRow> identity_and_catalog_rows();
// list_chats.
std::span<const ToolRow> chat_listing_rows();
// get_chat, read_chat.
std::span<const ToolRow> chat_reading_rows();

// design_open, design_screenshot, design_console, design_selection.
std::span<const ToolRow> design_rows();
// show_html, html_preview.
std::span<const ToolRow> html_rows();
// simulator_list, simulator_open, simulator_screenshot, simulator_close.
std::span<const ToolRow> simulator_rows();
// show_visual.
std::span<const ToolRow> visual_rows();
// Routes `name` to its handler; "unknown tool: <name>" when no row has it.
rt::Awaitable<ToolOutcome> call_tool(McpTools& tools, std::string name, json::Value arguments);

// The chat id, or the error `message` when the bridge has none.
Result<std::string> require(const std::optional<std::string>& value, std::string_view message);

}  // namespace tessarin::mcp
