// What the queue's delivery and the command drain ask of the session
// runtime, which lives above the host: whether a chat's turn runs, the
// message it opened with, whether a run cut by a restart is being resumed,
// whether a usage-limit resume holds the chat's queue, and the run request
// a queued message starts a turn with.
//
// Implemented by the session runtime, the other face of the session port
// the host is built with (session_port.hpp); every call may come from any
// thread and returns at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "doc/records/queued_message.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::engine::dochost {

class SessionProbe {
public:
  virtual ~SessionProbe() = default;
  virtual bool turn_running(std::string_view chat_id) const = 0;
  // The message the chat's running or starting turn opened with; none while
  // no turn runs or starts (or when it is not known).
  virtual std::optional<std::string> turn_opening(std::string_view /*chat_id*/) const { return std::nullopt; }
  // A run the last engine left cut is being started again: a prompt on its
  // way that the queue waits for, like a pending run command.
  virtual bool resume_on_its_way(std::string_view /*chat_id*/) const { return false; }
  // A pending usage-limit resume that the queue must not run ahead of.
  virtual bool held_for_usage_limit(std::string_view chat_id) const = 0;
  // The chat's run request carrying the message's text and attachments:
  // the chat's last run, else one built from its registry row; none when
  // the chat has neither.
  virtual std::optional<doc::RunRequest> run_request(std::string_view chat_id,
                                                     const doc::QueuedMessageEntry& message) const = 0;
};

}  // namespace tessarin::engine::dochost
