// The params of the methods that put a command into a chat or act on its
// commands: `QueueCommand` ({chatId, command, transfers, agentOrigin}),
// `RelayCommand` ({chatId, entry}, a whole command entry relayed to the
// device that hosts the chat) and `LimitResume` ({chatId, action}).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "doc/records/session_command.hpp"

namespace tessarin::api {

// An attachment staged on this device as an upload, which must reach the
// device that hosts the chat before the command can run there.
struct AttachmentTransfer {
  std::string upload_id;
  std::string file_name;
  friend bool operator==(const AttachmentTransfer&, const AttachmentTransfer&) = default;
};
TESSARIN_JSON_RECORD(AttachmentTransfer, "AttachmentTransfer",
  (upload_id, "uploadId", required),
  (file_name, "fileName", required));

struct QueueCommandParams {
  std::string chat_id;
  doc::SessionCommandPayload command;
  std::vector<AttachmentTransfer> transfers;
  std::optional<doc::AgentOrigin> agent_origin;
};
TESSARIN_JSON_RECORD(QueueCommandParams, "QueueCommandParams",
  (chat_id, "chatId", required),
  (command, "command", required),
  (transfers, "transfers", defaulted),
  (agent_origin, "agentOrigin", default_absent));

// The reply of `QueueCommand`.
struct QueuedCommandReply {
  std::string command_id;
};
TESSARIN_JSON_RECORD(QueuedCommandReply, "QueuedCommandReply", (command_id, "commandId", required));

struct RelayCommandParams {
  std::string chat_id;
  doc::SessionCommandEntry entry;
};
TESSARIN_JSON_RECORD(RelayCommandParams, "RelayCommandParams",
  (chat_id, "chatId", required),
  (entry, "entry", required));

enum class LimitResumeAction : std::uint8_t { Cancel, ResumeNow };
TESSARIN_JSON_ENUM(LimitResumeAction, (Cancel, "cancel"), (ResumeNow, "resumeNow"));

struct LimitResumeParams {
  std::string chat_id;
  LimitResumeAction action = LimitResumeAction::Cancel;
};
TESSARIN_JSON_RECORD(LimitResumeParams, "LimitResumeParams",
  (chat_id, "chatId", required),
  (action, "action", required));

// The reply of `LimitResume`: whether the cancel or the resume took place.
struct LimitResumeReply {
  bool applied = false;
};
TESSARIN_JSON_RECORD(LimitResumeReply, "LimitResumeReply", (applied, "applied", required));

}  // namespace tessarin::api
