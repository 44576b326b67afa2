// What a chat's agent may do to other chats, in the words in which the
// engine refuses it and the agents' MCP bridge says it first: a chat it
// creates has no wider sandbox than its own and works in a folder within
// its reach, and it hands no work to a chat with a wider sandbox. The
// engine decides; the bridge only tells the agent before asking.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "doc/records/run_request.hpp"

namespace tessarin::api {

// The sandbox a chat's agent runs with: its configuration's, workspace-write
// when it has none. Read-only is the narrowest, danger-full-access the widest.
doc::SandboxMode chat_sandbox(const std::optional<doc::ChatConfig>& config) noexcept;

// A chat created with the sandbox `asked` by a chat whose own is `own`.
std::string wider_child_text(doc::SandboxMode asked, doc::SandboxMode own);
// Work for the chat `chat_id`, which runs (or would run this turn) with
// `target`, from a chat whose own sandbox is `own`.
std::string wider_chat_text(std::string_view chat_id, doc::SandboxMode target, doc::SandboxMode own);
// A chat created in `folder` (as given), outside the creator's reach.
std::string folder_outside_text(std::string_view folder);
// A call whose agent chat has no row on this device.
std::string unknown_agent_chat_text(std::string_view chat_id);
// Work from an agent for a chat that has no row on this device.
std::string unknown_target_chat_text(std::string_view chat_id);

}  // namespace tessarin::api
