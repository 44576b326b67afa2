// The OpenCode session task: owns one `opencode serve` for one chat
// session. It opens or resumes the server-side session, sends each turn's
// prompt in the background, decodes the event stream into agent events,
// answers permissions (asking the user unless the chat auto-approves),
// settles turns on idle reports checked against the server's status, and
// defends them: the stall watchdog, the server's exit, a dead stream. A
// stop aborts the turn on the server and keeps the session for the next
// input; every end of the session stops the server with its descendants.
//
// One task per session; it alone owns the server's child process.
#pragma once

#include <chrono>
#include <optional>

#include "base/env/environment.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/adapter/session.hpp"
#include "harness/opencode/launch.hpp"

namespace tessarin::harness::opencode {

struct SessionTimings {
  rt::Duration stop_ack = std::chrono::seconds(2);
  std::optional<rt::Duration> stall;  // none: the stall watchdog is off
  rt::Duration stream_silence = std::chrono::seconds(45);
  rt::Duration health_timeout = std::chrono::seconds(5);
  rt::Duration stream_stall = std::chrono::seconds(150);
};

// TESSARIN_OPENCODE_STALL_MS: a plain decimal (an optional "+"); "0" turns
// the watchdog off; anything else unusable gives 60 s.
std::optional<rt::Duration> stall_period_from(const env::Environment& env);

// The provider and model of "provider/model"; none without a "/".
std::optional<std::pair<std::string, std::string>> model_selection(const std::optional<std::string>& model);

struct SessionHandOver {
  RunningServer running;
  SessionStart start;
  EventSink sink;
  rt::Sender<doc::AgentEvent> events;
  rt::CancellationToken stream_dropped;
  SessionTimings timings;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<void> session_task(SessionHandOver hand_over);

}  // namespace tessarin::harness::opencode
