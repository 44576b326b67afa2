// What the bound check (bound_check.hpp) asks of the registry's owner about
// the chats a call names: whether a chat exists and how wide it runs, how far
// a chat an agent creates may reach, and whether a folder lies within a
// chat's bounds. A chat it creates works in a folder within its reach and
// gets no wider sandbox than its own, and it puts no work into a chat with a
// wider sandbox. What those bounds are is the registry's owner's to judge;
// the check only finds what a call asks for.
//
// Implementations are shared by all calls and do their own locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/mutate/mutate_params.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/run_request.hpp"
#include "engine/dispatch/call.hpp"

namespace tessarin::engine::dispatch {

// The agent that made a call: its chat, and its device once the call's
// origin has been stamped.
struct AgentChat {
  std::string chat_id;
  std::string device_id;
};

// A chat as the registry holds it, as far as the check weighs it.
struct ChatFacts {
  doc::SandboxMode sandbox = doc::SandboxMode::WorkspaceWrite;
  bool archived = false;
  // It has a parent chat: a delegated (side) chat.
  bool delegated = false;
  // This device hosts it (its session, if any, runs here).
  bool here = true;
  // Its own folder, as its row gives it (none: its space's, or none).
  std::optional<std::string> cwd = std::nullopt;
  // The device that hosts it, as its row names it (empty: this one).
  std::string device_id = {};
};

// What a folder a call names is to its arm: a folder it reads at or below,
// a checkout git works in from there (and so reads from git's top level),
// a workspace whose files it reads: its checkout where git's top level
// lies within the bounds, else the plain folder, where no git runs; or a
// file it reads beneath the folder of the bounds that holds it (the place
// is that folder: the chat's own, its project's or one of the project's
// worktrees).
enum class PathUse { Folder, Checkout, Workspace, File };

class AgentBounds {
public:
  virtual ~AgentBounds() = default;
  // The refusal of the chat `child` that the agent creates; none when it
  // may. May look at the file system (on the blocking pool).
  virtual rt::Awaitable<std::optional<std::string>> child_refusal(AgentChat caller, api::CreateChat child) const = 0;
  // The refusal of work the agent puts into the chat `chat_id`; `run` is
  // the sandbox a run asks for (none for a message or another command).
  // A short read that never waits.
  virtual std::optional<std::string> work_refusal(const AgentChat& caller, std::string_view chat_id,
                                                  std::optional<doc::SandboxMode> run) const = 0;
  // The chat's row; none when the registry has none. A short read.
  virtual std::optional<ChatFacts> chat(std::string_view chat_id) const = 0;
  // Whether `folder` lies within the bounds of the chat `chat_id`: its
  // project (its space's folder), that project's linked worktrees, or its
  // own folder, as the system will open it. On the blocking pool.
  virtual rt::Awaitable<bool> folder_within_chat(std::string chat_id, std::string folder) const = 0;
  // The place of `folder` when it lies within the bounds of the chat
  // `chat_id` (as `folder_within_chat`), or without a chat within a space
  // of this device or a linked worktree of one; none when outside. A
  // checkout's place is read once (its top level and git folder, or the
  // plain folder), and its top level must lie there too: the arm is then
  // handed that place. On the blocking pool.
  virtual rt::Awaitable<std::optional<api::DiskPlace>> path_within(std::optional<std::string> chat_id,
                                                                   std::string folder, PathUse use) const = 0;
  // The folder a chat works in (its own, else its space's), and a space's
  // folder; none when the registry has no such row. Short reads.
  virtual std::optional<std::string> chat_folder(std::string_view chat_id) const = 0;
  virtual std::optional<std::string> space_folder(std::string_view space_id) const = 0;
};

}  // namespace tessarin::engine::dispatch
