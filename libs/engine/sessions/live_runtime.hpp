// One chat's live agent runtime as the sessions table keeps it (`LiveRuntime`)
// and the handles its table entry shares with the runtime's turn task
// (`RuntimeShared`): the turn inputs steered in and not yet taken, the
// questions that wait for the user, the stop and interrupt signals, the
// flags the start path reads, and the signal that the runtime, its agent
// run and the agent's processes are gone.
//
// A `LiveRuntime` is a value under the table's lock; `RuntimeShared` is
// shared by both sides, each field atomic or under its own mutex. Lock
// order: the table's lock before `pending_mu`; `waiters_mu` stands alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/watch.hpp"
#include "doc/records/agent_event.hpp"
#include "doc/records/questions.hpp"
#include "harness/adapter/harness.hpp"

namespace tessarin::engine::sessions {

using harness::SessionStart;

enum class StartVerdict : std::uint8_t { Keep = 0, Reconfigure = 1, Restart = 2 };

// One further message for a running or parked runtime.
struct TurnInput {
  std::string prompt;               // as the agent receives it
  std::vector<std::string> images;  // attachment paths
  std::string message_id;
  std::optional<SessionStart> request;  // a changed run request to apply
  doc::AttachedBy attached_by = doc::AttachedBy::Agent;  // who attached `images` (unknown: an agent)
};

// A turn input sent and not yet taken by the runtime's task.
struct PendingInput {
  std::string text;  // as the user wrote it
  std::string message_id;
  std::optional<SessionStart> request;
  bool carried_context = false;
  bool closed = false;  // the runtime's flag when the steer began
};

using AnswerSender = rt::OneshotSender<std::vector<doc::UserInputAnswer>>;

struct RuntimeShared {
  explicit RuntimeShared(std::string id) : runtime_id(std::move(id)) {}
  RuntimeShared(const RuntimeShared&) = delete;
  RuntimeShared& operator=(const RuntimeShared&) = delete;

  const std::string runtime_id;

  std::mutex pending_mu;
  std::vector<PendingInput> pending_inputs;  // under pending_mu
  // Takes no more turns; set under pending_mu, never cleared.
  std::atomic<bool> closed{false};

  std::atomic<bool> context_delivered{false};
  // A turn runs that an interrupt can end without tearing the runtime down.
  std::atomic<bool> interrupt_ready{false};
  // Turns in progress.
  std::atomic<std::uint32_t> busy{0};

  rt::CancellationToken cancel;
  // Asks the running turn to stop; read by the task when it wakes.
  std::atomic<bool> interrupt{false};
  rt::WatchSender<bool> stop{false};
  // Wakes the runtime's task: every hand-over to it (a turn input, an event,
  // an interrupt, the stop) is followed by a wake, which it remembers.
  rt::Notify wake;
  // Set once the runtime's task, its agent run and the run's processes are
  // gone.
  rt::WatchSender<bool> ended{false};

  std::mutex waiters_mu;
  std::map<std::string, AnswerSender, std::less<>> input_waiters;  // under waiters_mu
  // The waiters that are permission or approval requests, not questions.
  std::set<std::string, std::less<>> approval_requests;  // under waiters_mu

  // Events handed to the live turn from outside (questions, their answers,
  // published pages); unbounded, so any thread may hand one over.
  rt::Sender<doc::AgentEvent> inject;

  // Sets `closed` under the pending lock; the inputs left behind.
  std::vector<PendingInput> close();
  // Removes every pending input with this id; whether one was there.
  bool remove_pending(std::string_view message_id);
  // Removes the pending inputs with this id; the first of them.
  std::optional<PendingInput> take_pending(std::string_view message_id);
  // Ends every waiting question without an answer.
  void drop_waiters();
  // Asks the runtime to end: it takes no further input, its questions are
  // dropped, its run is cancelled and its task woken.
  void ask_to_end();
};

// Completes once the flag is set (or its sender is gone).
rt::Awaitable<void> until_set(rt::WatchReceiver<bool> flag);

struct LiveRuntime {
  std::string runtime_id;
  SessionStart start;
  harness::HarnessPtr harness;
  doc::HarnessKind kind = doc::HarnessKind::ClaudeCode;
  std::optional<std::string> credential_fingerprint;
  std::optional<std::string> executable_fingerprint;
  bool accepts_turns = false;
  bool interruptible = false;
  // An engine shutdown marks the cut run for a resume after the restart.
  bool resume_after_shutdown = false;
  // A Stop was asked: nothing of this runtime is resumed.
  bool stop_requested = false;
  rt::Sender<TurnInput> turn_tx;
  std::shared_ptr<RuntimeShared> shared;
  // The run's realtime voice side (Codex runs only), filled by the run.
  std::shared_ptr<harness::RealtimeSlot> realtime;

  // Keep: the runtime takes the request unchanged; Reconfigure: it takes
  // it and applies it itself; Restart: it must be replaced. Quick: asks the
  // adapter's two comparisons, under the table's lock.
  StartVerdict compare_start(doc::HarnessKind next_kind, const SessionStart& request) const;
};

inline constexpr std::size_t turn_channel_capacity = 32;

// A slot for the run's realtime voice side: only Codex runs have one.
std::shared_ptr<harness::RealtimeSlot> realtime_slot_for(doc::HarnessKind kind);

// "<canonical path>:<modification time>:<size>" of the adapter's program;
// none when it cannot be resolved or examined. Blocking.
std::optional<std::string> executable_fingerprint(const harness::Harness& harness);

}  // namespace tessarin::engine::sessions
