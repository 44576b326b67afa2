// Delivery of a chat's queued messages on the device that hosts the chat.
// Once no turn runs and no prompt is on its way (a pending run or steer, a
// cut run being resumed), the head of the queue becomes a run command in
// the chat's "commands" list, which the command drain carries out once:
// the message and its command are written in one commit, so a message is
// never out of the queue without its command, nor sent twice.
//
// A gated head holds the queue: a live edit lease waits for its expiry, an
// expired one becomes a review gate, a review gate waits for a person. One
// run sends at most one message; the change of the document runs it again.
//
// Concurrency: runs as part of a task (the change loop, the edit methods,
// the lease expiry); per chat it holds `send_lock` from before it reads the
// queue until the send is committed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/queued_message.hpp"
#include "doc/records/session_command.hpp"
#include "doc/records/run_request.hpp"
#include "engine/dochost/session_probe.hpp"

namespace tessarin::engine::dochost {

class DocHost;
class OpenChat;

rt::Awaitable<void> send_queued_messages(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat);

// Whether the chat takes a queued prompt now: no turn runs or waits to be
// resumed, no prompt is pending, and the queue is neither paused nor held
// for a usage limit. Cheap; from any thread.
bool takes_a_prompt(const OpenChat& chat, const SessionProbe& probe);
// The queued entry moved into its command(s) (ids appended to `made`);
// false when it was not there to take. Blocking.
Result<bool> take_into_commands(const DocHost& host, OpenChat& chat, const std::string& entry_id,
                                std::vector<std::string>* made);

// What a queued message becomes when it is sent.
enum class SendMode : std::uint8_t {
  Queued,    // a run once no turn runs
  SendNow,   // a run; a running turn is interrupted first
  SteerNow,  // a steer into the running turn (or held, or a new turn)
};

// The commands one queued message becomes, each issued now by this device,
// expiring a day later and based on the transcript's last message. A run
// takes the request its prompt was held with, else the session runtime's.
std::vector<doc::SessionCommandEntry> commands_for_message(const DocHost& host, OpenChat& chat,
                                                           const doc::QueuedMessageEntry& message, SendMode mode,
                                                           bool turn_running);

// A message that left the queue is no longer a held prompt.
void forget_held_prompt(OpenChat& chat, std::string_view message_id);

// The chat has a prompt on its way: a pending run or steer command.
bool has_pending_prompt(const OpenChat& chat);

// The run request of a queued message from a session's request: the
// message's text and attachments with the request's folder and agent
// settings.
doc::RunRequest message_run_request(doc::RunRequest start, const doc::QueuedMessageEntry& message);

}  // namespace tessarin::engine::dochost
