// The task of one running Claude Code session: it alone owns the child from
// the hand-over on, reads and normalises its output, writes user lines and
// control requests, answers the CLI's requests, folds steered messages into
// the running turn, ends a stopped turn even when the CLI stays silent,
// relaunches once when the conversation to resume is gone, and finally
// stops the child and its process tree (after any OAuth refresh in flight).
//
// The engine stops the current turn through the sink's cancellation token
// and ends the session through the sink's shutdown token: the CLI is asked
// to stop, SIGTERM follows after the interrupt delay and SIGKILL after the
// kill grace (each after any login refresh in flight), and the session ends
// with the turn's done. Dropping the run's stream ends it at once. The task
// runs detached; it shares with the engine only the event channel, the
// sink's handles and the stream's drop token. The clock must outlive it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/event_stream.hpp"
#include "harness/adapter/session.hpp"
#include "harness/claude/launch.hpp"
#include "harness/claude/normalizer.hpp"

namespace tessarin::harness::claude {

inline constexpr std::size_t event_channel_capacity = 256;
inline constexpr std::string_view restore_notice =
    "The previous Claude session could not be restored, so this chat continues in a new one without its earlier "
    "context.";

struct SessionTimings {
  rt::Duration interrupt_delay = std::chrono::seconds(2);
  rt::Duration kill_grace = std::chrono::seconds(3);
};

struct SessionHandOver {
  ClaudeLaunch launch;
  ClaudeNormalizer normalizer;
  std::string first_uuid;
  SessionStart start;   // as launched
  SessionStart config;  // what the child runs with now
  std::filesystem::path executable;
  // The engine's environment, for a relaunch.
  env::Environment env;
  std::filesystem::path credentials;
  SessionTimings timings;
  bool title = false;
  rt::Sender<AgentEvent> events;
  rt::CancellationToken stream_dropped;
  EventSink sink;
  std::reference_wrapper<const rt::Clock> clock;
  ManagedPaths managed;
  // The adapter's program versions, for a relaunch.
  executable::ExecutableCachePtr executables;
};

rt::Awaitable<void> session_task(SessionHandOver hand_over);

// The run's stream: the receiving end of the event channel; dropping it
// tells the session task that the engine is gone.
class ClaudeEventStream final : public EventStream {
public:
  ClaudeEventStream(rt::Receiver<AgentEvent> events, rt::CancellationToken dropped)
      : events_(std::move(events)), dropped_(std::move(dropped)) {}
  ~ClaudeEventStream() override { dropped_.cancel(); }
  rt::Awaitable<std::optional<AgentEvent>> next() override { return events_.recv(); }

private:
  rt::Receiver<AgentEvent> events_;
  rt::CancellationToken dropped_;
};

}  // namespace tessarin::harness::claude
