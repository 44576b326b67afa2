// The handlers the catalogue's rows name, one per tool or one per family of
// tools that tells its tools apart by name. Each is defined beside the code
// it runs, in the file of its family.
#pragma once

#include "mcp/catalogue/tool_definition.hpp"

namespace tessarin::mcp::handlers {

// device_tools.cpp
extern const ToolHandler whoami;
extern const ToolHandler list_devices;
extern const ToolHandler list_projects;
extern const ToolHandler list_harnesses;
extern const ToolHandler list_models;
// chat_list_tools.cpp, chat_read_tools.cpp
extern const ToolHandler list_chats;
extern const ToolHandler get_chat;
extern const ToolHandler read_chat;
// delegation_tools.cpp: create_chats and send_messages share `batch`.
extern const ToolHandler create_chat;
extern const ToolHandler send_message;
extern const ToolHandler wait_for_turn;
extern const ToolHandler batch;
// chat_command_tools.cpp
extern const ToolHandler interrupt_chat;
extern const ToolHandler respond_to_input;
extern const ToolHandler archive_chat;
// One handler for each of these families.
extern const ToolHandler show_visual;
extern const ToolHandler desktop;
extern const ToolHandler design;
extern const ToolHandler html_pages;
extern const ToolHandler simulators;
extern const ToolHandler automations;
extern const ToolHandler mesh;
extern const ToolHandler pull_requests;

}  // namespace tessarin::mcp::handlers
