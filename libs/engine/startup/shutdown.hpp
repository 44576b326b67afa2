// Stopping the engine once a reason to stop has arrived.
//
// Stage 1 (shutdown_background) belongs to the background run: it lets a
// running sign-in token refresh finish (at most 10 seconds), marks the
// sign-in state shut down and takes the assembled core out of its slot.
// Stage 2 (shutdown_engine) stops the core's services in a fixed order.
//
// The order saves what must not be lost (chat snapshots, the registry
// snapshot) before it waits for anything that may take long (agent program
// updates in flight), and the whole of stage 2 is bounded: a service
// manager stops waiting for a stopping engine long before a 15-minute wait
// would end, and kills it with its snapshots unsaved.
//
// Both run once, on the background run's task.
#pragma once

#include <chrono>
#include <memory>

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

// The most stage 2 may take before the engine stops anyway.
inline constexpr std::chrono::seconds shutdown_limit{20};

struct ShutdownInputs {
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<EngineSlot> slot;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<void> shutdown_background(ShutdownInputs inputs);

rt::Awaitable<void> shutdown_engine(std::shared_ptr<EngineCore> core, const rt::Clock& clock);

}  // namespace tessarin::engine
