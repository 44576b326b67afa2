// What the chat document host calls beyond itself to carry a chat's work
// out: the session table as the host sees it (`ChatSessions`: the chat
// command handler, one face of the session port, session_port.hpp), and
// the resolver of pending upload references (`PendingUploads`), given to
// the host with the upload store.
//
// Implementations are shared by handle and called from the chats' tasks on
// any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/session_command.hpp"

namespace tessarin::engine::dochost {

class OpenChat;

// What carrying a command out produced: the status the command entry gets
// and, when there is one, its resolution text.
struct CommandOutcome {
  doc::CommandStatus status = doc::CommandStatus::Applied;
  std::optional<std::string> resolution;
  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

class ChatSessions {
public:
  virtual ~ChatSessions() = default;
  // Carries one command of the chat out. An error is the command's
  // rejection, with the error's text as its resolution.
  virtual rt::Awaitable<Result<CommandOutcome>> handle_command(std::shared_ptr<OpenChat> chat,
                                                               doc::SessionCommandEntry command) = 0;
};

class PendingUploads {
public:
  virtual ~PendingUploads() = default;
  // The local path of the upload a "pending://<upload id>/<file name>"
  // reference names, when the reference parses and a regular file is
  // there; none otherwise. Blocking (it looks at the file system).
  virtual std::optional<std::string> resolve(std::string_view reference) const = 0;
  // The store's folders (its own and the further ones whose files stay
  // readable), beneath which an agent program's attachments are read.
  virtual std::vector<std::filesystem::path> folders() const { return {}; }
};

}  // namespace tessarin::engine::dochost
