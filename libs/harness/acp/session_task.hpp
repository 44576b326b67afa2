// The ACP session task: the one task that drives an ACP agent child for one
// run. It supervises the handshake under its time limit, announces the
// session, sends the first prompt, and then waits on the agent's messages,
// its prompt and steering replies, the owner's inputs, interrupts and stop,
// the stall, settle and kill deadlines and the child's exit until the run
// ends; it ends every run by shutting the child down. An interrupt (the
// sink's `stop`) cancels the running turn and keeps the agent; a turn that
// does not settle in time ends the run.
//
// Only this task touches its state. It starts small tasks (the reply
// waiters, the permission questions) that report back through channels;
// none outlives the run's child by more than its own reply.
#pragma once

#include <memory>
#include <optional>

#include "base/env/environment.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/acp/agents.hpp"
#include "harness/acp/devin_models.hpp"
#include "harness/acp/session_config.hpp"
#include "harness/adapter/session.hpp"
#include "harness/instructions/own_reading.hpp"
#include "harness/lines/stderr_tail.hpp"
#include "harness/process/owned_child.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::acp {

inline constexpr std::size_t event_capacity = 256;
inline constexpr std::size_t finished_prompt_limit = 32;

struct SessionTaskInput {
  AcpAgent agent;
  SessionStart start;
  EventSink sink;
  rt::Sender<doc::AgentEvent> events;
  // Cancelled when the stream the run returned is dropped.
  rt::CancellationToken stream_dropped;
  std::unique_ptr<process::OwnedChild> child;
  JsonRpcClient client;
  rt::Receiver<JsonRpcIncoming> incoming;
  StderrTail tail;
  FlushSignal flushed;
  rt::CancellationToken sign_in;
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  std::optional<DevinSelection> devin{};
  // Devin runs: the adapter's catalog, for a model named mid-run.
  std::shared_ptr<DevinModelCache> devin_catalog{};
  // The adapter's program versions; none: one of the task's own.
  executable::ExecutableCachePtr executables{};
  // The watch over the project's instruction files the agent reads itself,
  // asked once its session is made; none where nothing was judged.
  std::unique_ptr<instructions::OwnReadingWatch> own_reading{};
};

// The stall time from TESSARIN_ACP_PROMPT_STALL_MS, else the agent's own.
std::optional<rt::Duration> stall_time(const env::Environment& env, std::optional<rt::Duration> agent_default);

rt::Awaitable<void> session_task(SessionTaskInput input);

}  // namespace tessarin::harness::acp
