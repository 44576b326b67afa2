// Stopping the engine once a reason to stop has arrived.
//
// Stage 1 (shutdown_background) belongs to the background run: it lets a
// running sign-in token refresh finish (at most 10 seconds), marks the
// sign-in state shut down and takes the assembled core out of its slot.
// Stage 2 (shutdown_engine) stops the core's services in a fixed order.
//
// Every stop step is bounded by its own limit (the declaration's
// `stop_limit`), and the whole stop by `whole_stop_limit`, counted from the
// start of stage 1: a service manager stops waiting for a stopping engine
// long before a 15-minute wait would end, and kills it with its snapshots
// unsaved; and a step that runs into its limit is cut without taking the
// time of the steps after it, so the terminals are still killed and the
// chats still saved. A step runs as a task of its own: cut, it is aborted
// and left to unwind (also when it waits on the blocking pool, which no
// abort reaches), and the next step starts. A step cut while the document
// store waited on another program's lock (a backup or an SQLite browser
// holding docs.sqlite3) is logged as such, and the store stops waiting for
// locks from then on, so that the steps left fail at once rather than wait.
// A step still running a whole busy wait of the store after it met the
// store held does not wait for its cut: the store stops waiting then, so a
// stop whose one step meets the held store ends within that step's limit.
// Steps left once the whole limit is reached are started and cut at once.
// Cutting loses nothing acknowledged: every change is durable before its
// answer, and the next start replays what a cut save left in the logs.
//
// Both run once, on the background run's task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/runtime/clock.hpp"
#include "engine/auth/auth.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "engine/core/engine_core.hpp"

namespace tessarin::engine {

// Where the assembly leaves the assembled core for the shutdown; guarded by
// an async lock so the shutdown can wait for an assembly in progress.
struct EngineSlot {
  rt::AsyncMutex mutex;
  std::shared_ptr<EngineCore> core;  // under mutex
  rt::JoinHandle<void> app_watcher;  // under mutex
  rt::JoinHandle<void> sign_in_relay;  // under mutex
};

struct ShutdownInputs {
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<EngineSlot> slot;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<void> shutdown_background(ShutdownInputs inputs);

// The whole stop's limit.
inline constexpr std::chrono::seconds whole_stop_limit{15};

// Stage 2 before `until` (none: `whole_stop_limit` from now).
rt::Awaitable<void> shutdown_engine(std::shared_ptr<EngineCore> core, const rt::Clock& clock,
                                    std::optional<rt::Instant> until = std::nullopt);

}  // namespace tessarin::engine
