/*
 * Words the refusals for what a chat's agent may not do, and settles which sandbox such a chat
 * counts as having. Nothing here decides whether a limit is crossed: each text function takes the
 * outcome for granted and only puts its arguments into a sentence, so a caller must have made the
 * comparison first. The functions share no state and may be called in any order; those that show a
 * sandbox go through one helper for its name.
 */
#include "api/chats/agent_reach.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"

namespace tessarin::api {

namespace {

// Takes the mode's JSON string, so a refusal spells a sandbox just as the records do and no second
// table of names needs keeping in step.
std::string name(doc::SandboxMode mode) { return json::to_value(mode).as_string(); }

}  // namespace

// Tests the optional before reading it, so a chat without a configuration is measured as
// workspace-write, neither the narrowest nor the widest mode.
doc::SandboxMode chat_sandbox(const std::optional<doc::ChatConfig>& config) noexcept {
  return config ? config->sandbox : doc::SandboxMode::WorkspaceWrite;
}

// Both modes have the same type, so swapped arguments would compile and turn the sentence round:
// the requested mode comes first.
std::string wider_child_text(doc::SandboxMode asked, doc::SandboxMode own) {
  return fmt::format("sandbox {} is wider than this chat's own ({}): a chat can't give the chats it creates more "
                     "access than it has",
                     name(asked), name(own));
}

std::string wider_chat_text(std::string_view chat_id, doc::SandboxMode target, doc::SandboxMode own) {
  return fmt::format("chat {} runs with sandbox {}, wider than this chat's own ({}): a chat can't hand its work to a "
                     "chat with more access than it has",
                     chat_id, name(target), name(own));
}

std::string folder_outside_text(std::string_view folder) {
  return fmt::format("folder {} is outside this chat's reach: a chat can create chats only in its project, one of "
                     "the project's worktrees, or a project folder of the device the chat runs on",
                     folder);
}

std::string unknown_agent_chat_text(std::string_view chat_id) {
  return fmt::format("no chat {} on this device: the calling agent's chat must exist", chat_id);
}

// The sentence names the folder before the chat, the reverse of the parameters; both are string
// views, so the compiler would not catch a mix-up.
std::string run_folder_outside_text(std::string_view chat_id, std::string_view folder) {
  return fmt::format("folder {} is outside chat {}'s bounds: a command runs only in its chat's project, one of the "
                     "project's worktrees, or the chat's own folder",
                     folder, chat_id);
}

std::string worktree_repo_outside_text(std::string_view repo_path) {
  return fmt::format("repository {} is in no project of this device: a run makes worktrees only of a project's "
                     "repository",
                     repo_path);
}

std::string auto_approve_text(std::string_view chat_id) {
  return fmt::format("chat {} asks before its agent acts: a command can't turn its approvals off", chat_id);
}

std::string own_chat_input_text() { return "an agent can't answer the questions of its own chat"; }

std::string approval_input_text() {
  return "an agent answers only questions: a permission or approval request is the person's to answer";
}

// The text of `what` lands inside the parentheses unchanged, so it should read as a short phrase
// without a full stop.
std::string wider_automation_text(std::string_view automation_id, std::string_view what) {
  return fmt::format("automation {} runs with more than this chat has ({}): a chat can run or change only an "
                     "automation whose run is no wider than itself",
                     automation_id, what);
}

std::string unattached_upload_text(std::string_view path) {
  return fmt::format("upload {} is not attached to this chat: an agent reads back only its own chat's attachments",
                     path);
}

std::string attachment_outside_text() {
  return "an attachment is outside this chat's reach: an agent attaches only its own chat's uploads and files "
         "within its chat's project, the project's worktrees or its own folder";
}

std::string chat_outside_text(std::string_view chat_id) {
  return fmt::format("chat {} is outside this chat's project: an agent sees only what lies in its project, the "
                     "project's worktrees or its own folder",
                     chat_id);
}

}  // namespace tessarin::api
