// Held sends: a prompt that reaches a chat whose agent is mid-turn and
// cannot take it now is parked in the chat's queue and sent when the turn
// ends. Here: whether a prompt must wait, parking it (held steers stay at
// the front of the queue in the order held), and undoing the parking on a
// Stop.
//
// The document functions block (they read the whole queue or transcript):
// call them on the blocking pool. The held lists live on the `OpenChat`
// under their own locks, never held across a wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/sessions.hpp"

namespace tessarin::engine::sessions {

// The agent kind of the chat's running turn; none when no turn runs.
std::optional<doc::HarnessKind> running_harness(const Sessions& sessions, std::string_view chat_id);

// Whether a prompt must wait for the chat's running turn: a turn runs, the
// runtime could take the prompt without being replaced (for `kind` and
// `request` when given), and its agent steers only at turn boundaries or
// not at all (an agent without a description always waits).
rt::Awaitable<bool> should_hold_send(const Sessions& sessions, std::string chat_id,
                                     std::optional<doc::HarnessKind> kind,
                                     std::optional<harness::SessionStart> request);

struct HeldSend {
  std::string message_id;
  std::string text;
  std::int64_t issued_at = 0;
  bool steer = false;
  // A run's request, sent with the message when the queue delivers it.
  std::optional<harness::SessionStart> request;
};

// Parks the prompt in the queue (a steer after the steers held before it, a
// run at the end) and wakes the queue's watchers. A message id already
// queued changes nothing. Blocking.
Result<void> hold_send(dochost::DocHost& host, dochost::OpenChat& chat, HeldSend send);
// The queue position of a held steer, after the steers held before it that
// are still queued. Blocking.
Result<std::size_t> reserve_steer_slot(dochost::OpenChat& chat, std::string_view message_id);
// A Stop: every held send leaves the queue and stands in the transcript as
// the user's message. Blocking; never fails.
void cancel_held_sends(dochost::DocHost& host, dochost::OpenChat& chat);

}  // namespace tessarin::engine::sessions
