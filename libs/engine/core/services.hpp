// The engine's services in the one order they open. Each entry builds its
// service into the core (blocking, at open) and may stop it (at shutdown).
// Stops run in the reverse of the open order, so a service stops before
// what it was built on: whatever saves state must open after what may keep
// the shutdown waiting long, so that it is saved before that wait.
//
// The stop order the engine's services need, and so the reverse of where
// they open: remote listener; peer links and automations; previews; open
// chats marked closing; sign-in check; sessions (stop markers); terminals;
// session activity; final session list; agent sign-ins; background tokens;
// self-update; checkout diffs; file watchers; spaces; chat documents (tracked
// tasks, then every open chat saved as a snapshot); this device's row and
// the registry snapshot; and only then the wait for agent program updates
// still in flight.
//
// Adding a service: write its open step (and stop step, if it has work to
// end or state to save) beside the service, keep its handle in EngineCore,
// and add one entry here at its place.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/core/engine_core.hpp"

namespace tessarin::engine {

struct ServiceEntry {
  std::string_view name;
  Result<void> (*open)(EngineCore& core, EngineOpen& in);
  rt::Awaitable<void> (*stop)(EngineCore& core);  // null: nothing to stop
};

std::span<const ServiceEntry> engine_services();

}  // namespace tessarin::engine
