// The turn task of a chat's agent runtime (`run_session_turn`): it starts
// the agent's run and then owns it until the runtime ends. Each agent event
// goes to the run journal and is folded into the turn's assistant message,
// written into the chat document as it streams (coalesced: the parts are
// written when no further event is ready, at least every 256 events). A
// turn ends with the agent's `done`, with the quiet-time close (no event
// for the quiet limit and nothing open: no tool running, no question
// waiting), with an interrupt, or with the runtime's stop. Between turns an
// adapter that keeps its session is parked: the task waits for the next
// turn input, for a turn the agent starts by itself, or for the idle limit.
//
// When the runtime ends, its agent run is dropped and the task waits until
// the adapter has let go of the run's handles (its processes are gone with
// them) before the runtime leaves the table and is announced ended; so a new
// runtime of the chat never overlaps the old agent. Messages steered in that
// the runtime never took are started as turns of their own, unless the
// runtime was stopped.
//
// One task per runtime, spawned by the start path; it touches the table
// only through `Sessions`' locked operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/sessions/live_runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/turn_writer.hpp"

namespace tessarin::engine::sessions {

struct TurnTaskInput {
  std::shared_ptr<Sessions> sessions;
  std::string chat_id;
  std::shared_ptr<RuntimeShared> shared;
  harness::HarnessPtr harness;
  doc::HarnessKind kind = doc::HarnessKind::ClaudeCode;
  SessionStart request;
  // What the task writes into its chat, built from the chat the start opened.
  TurnWriter writer;
  // The user message of the first turn.
  std::string message_id;
  std::optional<InterruptedRun> interrupted;
  rt::Receiver<TurnInput> turn_rx;
  rt::Receiver<doc::AgentEvent> inject_rx;
  bool crash_retry = false;
  bool start_retry = false;
  // The marker the start placed for the first turn's message, if it did.
  std::optional<StartedMarker> start_marker;
  // A turnless start: the agent's session opens and parks; the first turn
  // comes as a turn input.
  bool attach = false;
  // Given to the run for its realtime voice side, when the adapter has one.
  std::shared_ptr<harness::RealtimeSlot> realtime;
};

rt::Awaitable<void> run_session_turn(TurnTaskInput input);

// The prompt as the agent receives it: mentions and invoke links expanded
// for the kind, except for OpenCode, which reads them itself.
std::string agent_prompt(std::string_view text, doc::HarnessKind kind);

// The fixed text of a run cut by the engine's shutdown.
inline constexpr std::string_view shutdown_note = "Run interrupted by engine shutdown";

}  // namespace tessarin::engine::sessions
