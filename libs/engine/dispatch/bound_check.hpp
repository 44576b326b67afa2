// The one bound check of a call, after its envelope is read and its origin
// stamped, before it is routed or its arm runs. It takes the caller, as its
// door proved it (the window; an agent's session credential, with its chat;
// a paired device with its scopes), narrowed by an agent the params name
// (`agentOrigin`: the call is judged as that agent too, never instead), and
// the target its method's row names (`api::TargetKind`; Mutate's op row
// names its own), and answers none (allowed) or the refusal's text.
//
// The window is never bounded. Agents and paired devices reach no row that
// names no target; an agent this registry cannot see (no row, archived) is
// refused, and a credential of a chat now hosted elsewhere opens nothing;
// work goes only into a chat that exists; an agent answers only questions,
// never in its own chat, and hands work to no chat wider than its own; a
// run command (from an agent, or a paired device without the workspace
// scope) runs in its chat's folder, worktrees or project, makes worktrees
// only of a repository there and approves on its own only where its chat
// does; an agent runs or changes only an automation whose run is no wider
// than itself (or its own run's), and a paired device without the
// workspace scope starts none wider than workspace-write, approving on its
// own or outside the host's spaces; a delegated chat creates no chats; a
// paired device without the workspace scope widens no chat. A Path row's
// folders (and where git runs, git's top level) lie in the calling agent's
// chat's bounds, and in the host's spaces for a device without the
// workspace scope. An agent reads back a file in its chat's bounds, or an
// upload its chat's own messages attach, and attaches to the work it puts
// into a chat (the rows with the `Attaches` trait) only such files; it
// watches what lies in the
// folder only of a chat of its device within its own chat's bounds.
//
// The judges are the domains' (the registry's owner, the sessions, the
// automations); each is shared by every call and does its own locking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/task.hpp"
#include "doc/records/run_request.hpp"
#include "engine/dispatch/agent_bounds.hpp"
#include "engine/dispatch/call.hpp"

namespace tessarin::engine::dispatch {

// What the agents' sessions know of a chat's approvals.
class SessionApprovals {
public:
  virtual ~SessionApprovals() = default;
  // Whether the chat's runs approve on their own (as its last run did).
  virtual bool auto_approves(std::string_view chat_id) const = 0;
  // Whether an agent's answer to `request_id` is refused: true unless a live
  // agent of the chat on this engine waits on it as a question, so a
  // permission or approval request, a settled one and a chat hosted
  // elsewhere are all refused.
  virtual bool asks_approval(std::string_view chat_id, std::string_view request_id) const = 0;
};

// How an automation runs, as far as the check weighs it.
struct AutomationRunShape {
  doc::SandboxMode sandbox = doc::SandboxMode::WorkspaceWrite;
  bool auto_approve = false;
  // The folder its run works in (its project's), when it names one.
  std::optional<std::string> folder;
};

class AutomationBounds {
public:
  virtual ~AutomationBounds() = default;
  // None for an id no automation has. Reads the stores on the blocking pool.
  virtual rt::Awaitable<std::optional<AutomationRunShape>> run_shape(std::string automation_id) const = 0;
  // The automation whose run the chat is; none for any other chat.
  virtual rt::Awaitable<std::optional<std::string>> automation_of_run(std::string chat_id) const = 0;
};

// What the upload store says of a file a chat's agent names to read back.
class AttachmentBounds {
public:
  virtual ~AttachmentBounds() = default;
  // An upload a call names (a pending reference, or a path in the upload
  // store): the store's folder it is read beneath when the chat's own
  // messages attach it, none when they do not.
  struct Upload {
    std::optional<std::filesystem::path> own_folder;
  };
  // None when `path` names no upload (the agent's bounds judge it then).
  // Reads the chat's document and the store on the blocking pool.
  virtual rt::Awaitable<std::optional<Upload>> upload_named(std::string chat_id, std::string path) const = 0;
};

struct BoundJudges {
  const AgentBounds* chats = nullptr;
  const SessionApprovals* approvals = nullptr;
  const AutomationBounds* automations = nullptr;
  const AttachmentBounds* attachments = nullptr;
};

// A Path row naming `folder` outside the caller's bounds.
std::string path_outside_text(std::string_view folder);

// The refusal of `call`, or none. A judge that is absent (an engine
// without that domain) leaves its part unjudged. For a bounded caller of a
// Path row it writes what it found into the envelope (`found`): the place
// of each checkout it judged, and its judge of the caller's bounds.
rt::Awaitable<std::optional<std::string>> check_bounds(Call& call, BoundJudges judges);

}  // namespace tessarin::engine::dispatch
