// The registry row writers: how sessions, voice, automations, the chat
// document host, the RPC and the Mutate executor record chats, their agent
// sessions and their spaces.
//
// Every writer has one shape: take the replica's lock, read what it needs
// and queue row operations with fresh clock stamps, release the lock, then
// bump the host's revision and nudge the registry room client, whether or
// not anything was queued. A guarded writer writes only when the chat has a
// row. Synchronous; none waits for the network. Errors carry the document
// error as "doc: " and its text, or the writer's own message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/mutate/mutate_params.hpp"
#include "base/error.hpp"
#include "doc/records/run_request.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::workspace {

// At most this many characters of a last message are shown in the sidebar.
inline constexpr std::size_t preview_chars = 120;

// ---- Guarded single-field writers: whether a write was queued ----
bool set_chat_title(Registry& registry, std::string_view chat_id, std::string title);
bool set_chat_branch(Registry& registry, std::string_view chat_id, std::string branch);
bool set_chat_cwd(Registry& registry, std::string_view chat_id, std::string cwd);
// roomGen 2: the chat's document lives in the chat2 room from now on.
bool flip_chat_to_chat2(Registry& registry, std::string_view chat_id);
bool set_chat_checkout_id(Registry& registry, std::string_view chat_id, std::string checkout_id);
void set_harness_session(Registry& registry, std::string_view chat_id, std::string session_id,
                         std::string session_cwd, std::optional<proto::HarnessKind> kind);
// Fails only when the configuration has no JSON form.
Result<bool> set_chat_config(Registry& registry, std::string_view chat_id, const doc::ChatConfig& config);

// Creates the chat's row first when it has none, then sets its preview (the
// first 120 characters) and lastMessageAt. Never fails: a failure is logged
// ("registry last-message write failed") and the write dropped.
void set_last_message(Registry& registry, std::string_view chat_id, std::string_view text);

// A minimal row (id, deviceId, createdAt, and the folder and space when a
// folder is given) when the chat has none. A folder that is the home folder
// or a scratch folder gets the chat's scratch folder and no space; any
// other folder takes the space of this device at that path, or at the main
// repository of a linked worktree, or a new space. The existence check and
// the insert hold the lock together, so racing callers make one row.
Result<void> ensure_chat_row(Registry& registry, std::string_view chat_id, std::optional<std::string> folder);

// Upserts the chat's "sessions" row whole. Never fails to the caller.
void put_session(Registry& registry, const registry::Session& session);

// Sets `archived`; unarchiving also marks a chat read up to its last
// message as seen now. Whether the row existed.
Result<bool> set_chat_archived(Registry& registry, std::string_view chat_id, bool archived);

// Queues the deletes of the chat's "chats" and "sessions" rows under one
// stamp, row or not. Whether the "chats" row existed.
bool delete_chat_rows(Registry& registry, std::string_view chat_id);

std::vector<registry::Chat> chat_rows(const Registry& registry);

// Writes the chat's whole row unless it exists (then nothing is written and
// nobody is signalled). Fails with "createChat needs a spaceId or a
// deviceId" or "no such space: " and the id, writing nothing. The
// existence check and the write hold the lock together. The branch and the
// Cloud flag are the caller's to act on (`create_chat_op` sets the branch).
Result<void> create_chat(Registry& registry, const api::CreateChat& chat);

// The text of a document error as the RPC shows it.
Error doc_failure(const Error& e);

}  // namespace tessarin::engine::workspace
