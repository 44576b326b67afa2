// The Cursor session task: owns one running shim for one chat session. It
// writes the session's further messages as "steer" ops, a stop of the turn
// as "stop" and the end of the session as "interrupt" (then SIGTERM and
// SIGKILL if the shim does not go), maps the shim's frames to agent events
// on the session's channel, decides when the session is over, and shuts the
// shim and its descendants down, releasing the conversation's lease last.
//
// One task per session owns everything handed over; the stdin writer and
// the stderr drain are tasks of their own, sharing only the line queue and
// the stderr tail. The clock must outlive the task.
#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/adapter/model.hpp"
#include "harness/adapter/session.hpp"
#include "harness/instructions/own_reading.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/lines/stderr_tail.hpp"
#include "harness/process/owned_child.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::harness::cursor {

struct CursorTimings {
  // After an interrupt: until SIGTERM, and at the end the wait for the
  // shim's own exit.
  rt::Duration exit_wait = std::chrono::seconds(2);
  // SIGTERM to SIGKILL.
  rt::Duration kill_grace = std::chrono::seconds(3);
  // How long a stopped turn may take to end.
  rt::Duration stop_grace = std::chrono::seconds(12);
};

struct CursorSessionHandOver {
  std::unique_ptr<process::OwnedChild> child;
  std::unique_ptr<LossyLines> stdout_lines;
  // The stdin writer's queue; dropping the last sender closes the input.
  rt::Sender<std::string> frames;
  StderrTail tail;
  rt::Sender<doc::AgentEvent> events;
  // Cancelled when the engine drops the session's event stream.
  rt::CancellationToken stream_dropped;
  EventSink sink;
  std::string cwd;
  // Where the images of later messages are read (the run's reach).
  doc::AttachmentReach attachment_reach;
  std::string configured_model;
  // Fills the option defaults of later configurations.
  std::vector<Model> catalog;
  CursorTimings timings;
  // The conversation's lease, released after the shim is gone.
  std::any lease;
  std::reference_wrapper<const rt::Clock> clock;
  // The watch over the project's instruction files the SDK reads itself,
  // asked when the shim says its agent is made ("made"); none where
  // nothing was judged.
  std::unique_ptr<instructions::OwnReadingWatch> own_reading{};
};

rt::Awaitable<void> session_task(CursorSessionHandOver hand_over);

// Writes every queued line and "\n" to the shim's input until the queue
// closes or a write fails (logged, tolerated); ending closes the input.
rt::Awaitable<void> stdin_writer(fs::UniqueFd pipe, rt::Receiver<std::string> lines);

// Sleeps `interrupt_grace`, sends SIGTERM, sleeps `kill_grace`, sends
// SIGKILL; the results of the signals are not looked at.
rt::Awaitable<void> stop_escalation(rt::Duration interrupt_grace, rt::Duration kill_grace,
                                    process::SignalTarget target, const rt::Clock& clock);

// Every option of the chosen catalog model that `options` leaves unset gets
// the option's default choice; "optimize_for" is left alone while the
// legacy key "optimizeFor" is set.
void fill_option_defaults(const std::vector<Model>& catalog, const std::optional<std::string>& model,
                          doc::ModelOptions& options);

// Model options as the JSON object the ops carry, in their order.
json::Value model_options_value(const doc::ModelOptions& options);

// The "steer" op of one message, as the line written.
json::Object steer_op(const SessionInput& input, json::Array images, const std::vector<Model>& catalog);

}  // namespace tessarin::harness::cursor
