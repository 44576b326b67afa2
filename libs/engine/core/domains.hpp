// The engine's list of domains: every service's declaration, in the one
// order they open. The assembly orders them by what they need (a service
// listed before a provider of its needs opens after it; a cycle or a need
// nobody provides stops the start-up), and where needs do not decide, this
// list holds. Stops run in the reverse of the open order, so a service
// stops before what it was built on: whatever saves state must open after
// what may keep the shutdown waiting long, so that it is saved before that
// wait.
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
// Adding a domain: its folder with its declaration (`<domain>_service()`),
// and one line here at its place.
#pragma once

#include <vector>

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine {

std::vector<graph::ServiceDecl> engine_domains();

// What the start-up hands in before any service opens: the run's sign-in
// state (`auth::Auth`, none outside a run), how the engine restarts
// (`graph::Restartable`, none outside a run) and the start-up gate's link
// to the voice sessions (none outside a run).
std::vector<graph::Handle> startup_handles();

}  // namespace tessarin::engine
