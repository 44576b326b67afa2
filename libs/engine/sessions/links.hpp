// What the session runtime uses of the services around it, as small
// interfaces the assembly links in once those services exist: the registry
// replica (a chat's run settings, its session row, its last message, the
// agent's own session), the run journal, and the source of the agents'
// credential fingerprints. Each link is optional; without it the runtime
// does what it can (no registry: a chat's run request comes from its last
// run; no journal: events only reach the chat document).
//
// Implementations are shared by handle and called from any task; every
// call returns at once (a registry write only queues), but for the title
// and branch writes, which complete once they are stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/agent_event.hpp"
#include "doc/records/run_request.hpp"
#include "doc/registry/tables.hpp"

namespace tessarin::engine::sessions {

// A chat's session status: its registry "sessions" row.
using SessionStatusRecord = registry::Session;
// The statuses of every chat with one, sorted by chat id.
using SessionRecords = std::shared_ptr<const std::vector<SessionStatusRecord>>;

// The agent provider's own session of a chat.
struct ProviderSession {
  std::string session_id;
  std::string cwd;
  std::optional<doc::HarnessKind> kind;
  friend bool operator==(const ProviderSession&, const ProviderSession&) = default;
};

// What the session runtime reads of a chat's registry row.
struct ChatRunRow {
  std::optional<std::string> cwd;
  std::optional<doc::ChatConfig> config;
  // The device that hosts the chat.
  std::optional<std::string> host_device_id;
  std::optional<ProviderSession> provider_session;
  std::optional<std::string> title;
  // The chat's worktree branch.
  std::optional<std::string> branch;
  // Automatic resume after usage limits (the chat's setting, else the
  // engine's default).
  bool limit_resume = true;
};

class SessionRegistry {
public:
  virtual ~SessionRegistry() = default;
  // The chat's row; none without one; an error when the replica cannot be read.
  virtual Result<std::optional<ChatRunRow>> chat_run_row(std::string_view chat_id) const = 0;
  // Whether the chat has a row; true when the replica cannot be read.
  virtual bool holds_chat(std::string_view chat_id) const {
    auto row = chat_run_row(chat_id);
    return !row || row->has_value();
  }
  // Queues the chat's "sessions" row.
  virtual void put_session(const SessionStatusRecord& record) = 0;
  // Queues the chat's last-message preview and time.
  virtual void set_last_message(std::string_view chat_id, std::string_view text) = 0;
  // Queues the agent's own session on the chat's row.
  virtual void set_provider_session(std::string_view chat_id, const ProviderSession& session) = 0;
  // Write the chat's title or branch and complete once it is stored (the
  // window is shown it from then on); false when the chat has no row (or
  // the registry keeps no titles); an error when it could not be stored,
  // nothing of it staying.
  virtual rt::Awaitable<Result<bool>> set_chat_title(std::string /*chat_id*/, std::string /*title*/) {
    co_return false;
  }
  virtual rt::Awaitable<Result<bool>> set_chat_branch(std::string /*chat_id*/, std::string /*branch*/) {
    co_return false;
  }
};

class TurnJournal {
public:
  virtual ~TurnJournal() = default;
  // Appends one agent event to the chat's run journal; failures are logged
  // by the journal, never returned.
  virtual void append(std::string_view chat_id, const doc::AgentEvent& event) = 0;
  // Waits until every event appended so far is written.
  virtual rt::Awaitable<void> flush() { co_return; }
};

class CredentialSource {
public:
  virtual ~CredentialSource() = default;
  // A text that changes whenever the credentials installed for the agent
  // kind change; none when it cannot be told. Never fails.
  virtual rt::Awaitable<std::optional<std::string>> fingerprint(doc::HarnessKind kind) = 0;
};

}  // namespace tessarin::engine::sessions
