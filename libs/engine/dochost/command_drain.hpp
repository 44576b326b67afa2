// The command drain: the hosting device's consumer of a chat's "commands"
// list. Each drain takes the pending commands in list order, decides for
// each whether it is carried out, dropped (expired, superseded) or
// rejected, records it in the docs store's processed-commands ledger
// before acting on it, hands it to the session table's command handler and
// writes the outcome back into the entry. A command found in the ledger but
// still pending and in nobody's hands was cut by a crash: it is rejected,
// never carried out a second time.
//
// Also here: the wait of a turn command for earlier control commands in
// flight, the outcome write, the pending upload checks and the attachment
// wait task that retries a chat while upload bytes are on their way.
//
// Concurrency: drains of one chat may run at once. The chat's drain permit
// keeps its turn commands (run, steer) to one drain at a time; a drain
// without it takes only control commands (interrupt, answers). The host's
// in-flight set keeps each command in one drain's hands; the ledger keeps
// it once across restarts. A drain chooses and claims a command under the
// chat's `send_lock`, which a call that adds a command holds until the
// command is kept or taken back. Store and document reads run on the
// blocking pool; no other lock is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/queue/attached_files.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/queued_message.hpp"
#include "doc/records/session_command.hpp"
#include "engine/dochost/chat_sessions.hpp"

namespace tessarin::engine::dochost {

class DocHost;
class OpenChat;

// A command, or the head of the queue, still waiting for its upload bytes
// this long after it was issued (its own "issuedAt", whichever run of the
// engine wrote it) waits no more: it fails with
// `attachments_lost_resolution`.
inline constexpr std::int64_t attachment_deferral_ms = 900'000;
inline constexpr std::chrono::seconds attachment_wait_period{30};
// How long a turn command waits for earlier control commands in flight,
// and how often it looks.
inline constexpr std::chrono::seconds earlier_commands_limit{30};
inline constexpr std::chrono::milliseconds command_poll{20};

inline constexpr std::string_view interrupted_resolution = "interrupted before completion — retry to send again";
inline constexpr std::string_view attachments_lost_resolution = "attachments never arrived";

// Whether bytes missing from something issued at `issued_at_ms` have
// stopped being waited for at `now_ms` (a time ahead of now counts as
// issued now).
bool attachments_overdue(std::int64_t issued_at_ms, std::int64_t now_ms);
// When that happens: `issued_at_ms` plus the deferral.
std::int64_t attachments_due_ms(std::int64_t issued_at_ms);

// Run and steer are turn commands; interrupt and respondInput are control
// commands.
bool is_turn_command(const doc::SessionCommandEntry& command);

// Whether the message (an interrupt's basis) belongs to a turn before the
// chat's current one: it stands among `message_ids`, before the message the
// running or starting turn opened with (`SessionProbe::turn_opening`). A
// reply or a steered message written after the interrupt was issued does
// not make that turn an earlier one. Without such a turn, any message of
// the chat counts.
bool of_an_earlier_turn(const std::vector<std::string>& message_ids, const std::optional<std::string>& opening,
                        std::string_view message_id);

// One drain of the chat. `control_only`: only control commands, without
// the drain guard or the permit, and never waiting.
rt::Awaitable<void> drain_command_queue(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat,
                                        bool control_only);

// Returns once no earlier pending control command of the chat is in
// flight, or after 30 seconds.
rt::Awaitable<void> wait_for_earlier_commands(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat,
                                              std::string command_id);

// Writes the outcome into the command entry; a failure is logged ("command
// outcome write failed") and dropped.
void set_command_outcome(OpenChat& chat, std::string_view command_id, const CommandOutcome& outcome);

// The pending upload references written as "- pending://..." lines, in order.
using api::pending_refs_in_text;
// The references of a command, or of a queued message, whose files have not
// arrived, in order; empty when the host has no upload resolver. Blocking.
std::vector<std::string> missing_command_attachments(const DocHost& host, const doc::SessionCommandEntry& command);
std::vector<std::string> missing_queued_attachments(const DocHost& host, const doc::QueuedMessageEntry& entry);

// When the earliest of the chat's waits for upload files runs out (see
// `attachments_due_ms`): of its pending, unconsumed commands and its first
// queued message that still miss files; none when nothing waits. Blocking.
std::optional<std::int64_t> attachment_wait_due(const DocHost& host, const OpenChat& chat);
// Makes sure the chat's attachment wait task runs; returns at once.
void ensure_attachment_wait(const std::shared_ptr<DocHost>& host, const std::shared_ptr<OpenChat>& chat);

}  // namespace tessarin::engine::dochost
