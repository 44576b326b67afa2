// The Codex session task: the one task that drives a running
// `codex app-server` for one agent session. It owns the child, its JSON-RPC
// client and all session state: it performs the handshake (with relaunches
// of a child that dies before answering), opens or restores the thread,
// sends the first turn, then steers or queues the session runtime's
// messages, reads the app server's notifications and requests, and sends
// every outcome as agent events, each turn closed by one `done`. An idle
// run opens its thread and sends no turn. When the sink has a realtime
// slot, the session's realtime voice task runs on the same connection once
// the thread is open, and its handle is left in the slot; it ends with the
// session.
//
// The sink's cancellation token is the session's stop: the turn in flight
// is interrupted, then the child gets SIGTERM after 2 s and SIGKILL 3 s
// later if it has not ended the turn. The interrupt signal ends only the
// turn in flight: the app server and its thread stay for the next message.
// Only this task touches its state; it spawns small tasks (interrupts, the
// escalation, terminal listings, the answers that wait for the user) that
// report back through channels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "harness/adapter/session.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/codex/app_server.hpp"

namespace tessarin::harness::codex {

using doc::AgentEvent;

inline constexpr std::size_t event_channel_capacity = 256;

// "You generate session titles. ..." (265 characters).
extern const std::string_view title_instructions;

struct SessionTaskInput {
  AppServerChild server;
  std::filesystem::path executable;
  // The engine's environment, for the PATH of a relaunched app server.
  env::Environment env;
  SessionStart start;
  EventSink sink;
  rt::Sender<AgentEvent> events;
  std::reference_wrapper<const rt::Clock> clock;
  bool title = false;
  bool idle = false;
  // Interrupts the turn in flight without ending the session (optional).
  std::shared_ptr<rt::Notify> interrupt{};
  // Command executions the app server still runs (optional).
  std::shared_ptr<std::atomic<std::uint32_t>> running_commands{};
  rt::Duration interrupt_grace = std::chrono::seconds(2);
  rt::Duration kill_grace = std::chrono::seconds(3);
  // Back-offs before the relaunches of a child that died before answering
  // "initialize".
  std::array<rt::Duration, 3> relaunch_delays{std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(8)};
  // The adapter's program versions, for a relaunch that fails; none: one of
  // the task's own.
  executable::ExecutableCachePtr executables{};
  // The project's instruction text the engine read for a chat (empty for
  // none, and for a title thread, which reads no project files).
  std::string project_docs;
  // The chat's folder with its links resolved, read once as the run
  // started, where the project's own settings are off (empty: not read, or
  // it could not be).
  std::filesystem::path resolved_cwd;
};

rt::Awaitable<void> session_task(SessionTaskInput input);

// The `thread/start` parameters of a session (title mode adds its
// instructions and switches tools off); `resolved_cwd` as in the input.
json::Value thread_start_params(const SessionStart& start, bool title, const std::filesystem::path& resolved_cwd);
// Why a failed resume may fall back to a fresh thread, or none.
std::optional<std::string> resume_fallback_reason(std::string_view message);

}  // namespace tessarin::harness::codex
