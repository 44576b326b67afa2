// The catalogue's families, each built in its own file, the assembly that
// puts them in their published order, and the check of its rows.
//
// The builders are pure: every call builds new entries that share nothing.
// `built` is safe from any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp/catalogue/tool_definition.hpp"

namespace tessarin::mcp::catalogue {

// Entries 1 to 16: whoami … archive_chat, then create_chats and send_messages.
std::vector<ToolDefinition> chat_tools();
// Entry 17: show_visual.
std::vector<ToolDefinition> visual_tools();
// The `desktop` entry.
std::vector<ToolDefinition> desktop_tools();
// `mesh`.
std::vector<ToolDefinition> mesh_tools();
// link_pull_request, unlink_pull_request, list_pull_requests.
std::vector<ToolDefinition> pull_request_tools();

// The nine automation tools, and their two shared properties.
std::vector<ToolDefinition> automation_tools();
json::Value automation_device_property();
json::Value automation_property();

// Entries 19 to 22: design_open, design_screenshot, design_console,
// design_selection; their `path` and `viewport` properties.
std::vector<ToolDefinition> design_tools();
json::Value design_path_property(std::string_view description);
json::Value design_viewport_property();
// Entries 23 and 24: show_html, html_preview; their shared `html`, `path`
// and `assets` properties.
std::vector<ToolDefinition> html_tools();
json::Object html_page_properties();

// Entries 25 to 28: simulator_list, simulator_open, simulator_screenshot,
// simulator_close; the device schema the last three share.
std::vector<ToolDefinition> simulator_tools();
json::Value simulator_target_schema();

// Every entry built so far, in catalogue order: the chat tools, desktop,
// the design and HTML page tools, automations, mesh and the pull-request
// tools. The families that have no entries yet (visuals, simulators) join
// at their places when they are built.
std::vector<ToolDefinition> definitions();

// The catalogue, built once per process: what tools/list copies, what
// tools/call finds its handler in, what visibility reads.
const std::vector<ToolDefinition>& built();
// The row named `name` exactly; null when none is.
const ToolDefinition* find_tool(std::string_view name);

// The rows' own rules, checked as the bridge starts: every name distinct,
// of lower-case letters, digits and '_' and at most 64 bytes, a
// description, an object schema and a handler. The first broken rule
// fails: "tool <name>: <rule>".
Result<void> check_catalogue(std::span<const ToolDefinition> tools);

}  // namespace tessarin::mcp::catalogue
