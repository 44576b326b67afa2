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

// Work for a chat that has no row here (never made, deleted, or only known
// to another device): only the window may make a chat by its work.
inline constexpr std::string_view missing_chat_text = "Session no longer exists";
// A chat with a parent chat (a delegated chat) creating a chat.
inline constexpr std::string_view delegated_creator_text =
    "A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat that started you.";

// A command of the chat `chat_id` that would run in `folder`, outside the
// chat's project, worktrees and own folder.
std::string run_folder_outside_text(std::string_view chat_id, std::string_view folder);
// A run that would make a worktree of `repo_path`, which is in no space.
std::string worktree_repo_outside_text(std::string_view repo_path);
// A run asking to approve on its own for a chat that asks first.
std::string auto_approve_text(std::string_view chat_id);
// An agent answering in its own chat, or answering a permission request.
std::string own_chat_input_text();
std::string approval_input_text();
// An automation run wider than the calling chat: `what` names how.
std::string wider_automation_text(std::string_view automation_id, std::string_view what);
// An upload (a stored file or a pending reference, as named) that no
// message of the calling chat attaches.
std::string unattached_upload_text(std::string_view path);
// An attachment of an agent's message or command that the agent could not
// read back (another chat's upload, a file outside its chat's project,
// worktrees and own folder); it names no file, nor where a link leads.
std::string attachment_outside_text();
// A chat outside the calling chat's project, worktrees and own folder,
// or on another device.
std::string chat_outside_text(std::string_view chat_id);

}  // namespace tessarin::api
