// The sign-in methods of the RPC surface, answered from the sign-in state
// alone (so they work while the engine is still assembling).
//
// AuthStatus streams the sign-in state and its changes; the other methods
// start, finish and end a sign-in and choose the organisation (see the
// README). A state without account sign-in answers that it is not available.
// Safe to call concurrently from any task.
#pragma once

#include <memory>

#include "api/methods/method_catalog.hpp"
#include "engine/auth/auth.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::auth {

// Adds the arms of the sign-in family, answered from `auth`.
Result<void> register_auth_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<Auth> auth);

// The same arms in a table of their own, for the start-up gate, which
// answers them before the engine's table exists.
std::shared_ptr<const dispatch::MethodTable> sign_in_methods(std::shared_ptr<Auth> auth);

}  // namespace tessarin::engine::auth
