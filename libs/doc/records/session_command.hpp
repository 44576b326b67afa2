// Session commands: an instruction for the agent session of one chat (run,
// steer, interrupt, answer the agent's questions) queued in the chat
// document's "commands" list, with its bookkeeping (`SessionCommandEntry`),
// and the classification that decides whether the hosting device acts on a
// pending command.
//
// Plain values; `classify` is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "doc/records/questions.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::doc {

enum class CommandStatus : std::uint8_t { Pending, Applied, Rejected, Expired, Superseded, Cancelled };
TESSARIN_JSON_ENUM(CommandStatus, (Pending, "pending"), (Applied, "applied"), (Rejected, "rejected"),
                   (Expired, "expired"), (Superseded, "superseded"), (Cancelled, "cancelled"));

std::string_view command_status_name(CommandStatus status);

namespace command {

struct Run {
  RunRequest request;
  std::string message_id;
  friend bool operator==(const Run&, const Run&) = default;
};
TESSARIN_JSON_RECORD(Run, "Run", (request, "request", required), (message_id, "messageId", required));

struct Steer {
  std::string prompt;
  std::optional<std::string> message_id;
  friend bool operator==(const Steer&, const Steer&) = default;
};
TESSARIN_JSON_RECORD(Steer, "Steer", (prompt, "prompt", required), (message_id, "messageId", optional, write_null));

struct Interrupt {
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};
TESSARIN_JSON_RECORD(Interrupt, "Interrupt");

struct RespondInput {
  std::string request_id;
  std::vector<UserInputAnswer> answers;
  friend bool operator==(const RespondInput&, const RespondInput&) = default;
};
TESSARIN_JSON_RECORD(RespondInput, "RespondInput",
  (request_id, "requestId", required), (answers, "answers", required));

}  // namespace command

struct SessionCommandPayload : std::variant<command::Run, command::Steer, command::Interrupt, command::RespondInput> {
  using variant::variant;
  friend bool operator==(const SessionCommandPayload& a, const SessionCommandPayload& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNION(SessionCommandPayload, "SessionCommandPayload", "kind",
  (command::Run, "run"), (command::Steer, "steer"), (command::Interrupt, "interrupt"),
  (command::RespondInput, "respondInput"));

// The payload's tag: "run", "steer", "interrupt" or "respondInput".
std::string_view payload_kind(const SessionCommandPayload& payload);

struct CommandBasedOn {
  std::optional<std::string> turn_id;
  std::optional<std::string> frontier;
  friend bool operator==(const CommandBasedOn&, const CommandBasedOn&) = default;
};
TESSARIN_JSON_RECORD(CommandBasedOn, "CommandBasedOn",
  (turn_id, "turnId", optional, write_null),
  (frontier, "frontier", optional, write_null));

struct AgentOrigin {
  std::string device_id;
  std::optional<std::string> chat_id;
  friend bool operator==(const AgentOrigin&, const AgentOrigin&) = default;
};
TESSARIN_JSON_RECORD(AgentOrigin, "AgentOrigin", (device_id, "deviceId", required), (chat_id, "chatId", optional));

struct SessionCommandEntry {
  std::string id;
  SessionCommandPayload payload;
  std::string issued_by;
  std::int64_t issued_at = 0;
  std::optional<CommandBasedOn> based_on;
  std::optional<std::int64_t> expires_at;
  CommandStatus status = CommandStatus::Pending;
  std::optional<std::string> resolution;
  std::optional<AgentOrigin> agent;
  friend bool operator==(const SessionCommandEntry&, const SessionCommandEntry&) = default;
};
TESSARIN_JSON_RECORD(SessionCommandEntry, "SessionCommandEntry",
  (id, "id", required),
  (payload, "payload", required),
  (issued_by, "issuedBy", required),
  (issued_at, "issuedAt", required),
  (based_on, "basedOn", optional, write_null),
  (expires_at, "expiresAt", optional, write_null),
  (status, "status", required),
  (resolution, "resolution", optional, write_null),
  (agent, "agent", optional));

// A command without "expiresAt" expires this long after it was issued.
inline constexpr std::int64_t command_lifetime_ms = 86'400'000;

enum class CommandVerdict : std::uint8_t { Handled = 0, Expired = 1, Superseded = 2, Act = 3 };

struct ClassifyContext {
  std::function<bool(std::string_view command_id)> is_handled;
  const std::vector<SessionCommandEntry>* entries = nullptr;
  // Whether an interrupt's basis names a message of an earlier turn than
  // the current one (an interrupt based on it is superseded).
  std::function<bool(std::string_view turn_id)> is_known_turn;
  std::int64_t now_ms = 0;
  // The chat's last message: an interrupt based on it acts.
  std::optional<std::string> current_turn_id;
};

// What the hosting device does with a pending command. Looks at nothing but
// the entry and the context.
CommandVerdict classify(const SessionCommandEntry& entry, const ClassifyContext& context);

}  // namespace tessarin::doc
