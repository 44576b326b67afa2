// The Pi session task: owns one `pi` child for one chat session. It sets
// the session up (model and thinking level, commands, state), writes the first prompt, writes later messages as steers while a
// turn runs or as new turns while idle, routes Pi's frames (events to the
// normaliser, replies to their pending requests, dialogs to `PiDialogs`),
// settles a turn from Pi's state replies, and on an interrupt clears Pi's
// queue and aborts. Every outcome reaches the engine as agent events.
//
// One task per session; it alone owns its `PiSession` and the process.
// Dialog tasks reply through the shared writer queue.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/adapter/session.hpp"
#include "harness/pi/process.hpp"

namespace tessarin::harness::pi {

struct PiSessionTimings {
  rt::Duration abort_wait = std::chrono::seconds(2);
  rt::Duration stop_grace = std::chrono::seconds(3);
  rt::Duration idle_grace = std::chrono::seconds(15);
  rt::Duration startup_limit = std::chrono::seconds(120);
  rt::Duration state_reply_limit = std::chrono::seconds(15);
  rt::Duration poll_interval = std::chrono::milliseconds(250);
  rt::Duration config_change_limit = std::chrono::seconds(30);
  rt::Duration exit_wait = std::chrono::milliseconds(250);
};

struct PiSessionHandOver {
  std::unique_ptr<PiProcess> process;
  std::filesystem::path sessions_dir;
  SessionStart config;
  PiSessionTimings timings;
  EventSink sink;
  rt::Sender<doc::AgentEvent> events;
  // Cancelled when the engine drops the session's event stream.
  rt::CancellationToken stream_dropped;
  // Why a resume fell back to a new session; shown as an error event first.
  std::optional<std::string> restore_notice;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<void> session_task(PiSessionHandOver hand_over);

// Whether the request sets Pi's thinking level itself: a reasoning level,
// or the model option "pi_thinking" set to "off".
bool thinking_is_explicit(const SessionStart& start);
// The level to ask Pi for, among the levels it offers; none when none fits.
std::optional<std::string> pick_thinking_level(const SessionStart& start, const json::Value& offered);
// The model of Pi's "get_available_models" data that names `wanted`
// ("provider/id", else a unique id); an error otherwise.
HarnessResult<json::Value> pick_model(const json::Value& data, const std::string& wanted);

}  // namespace tessarin::harness::pi
