// `TakeProjectActionSetup`: the set-up a run left for its new worktree,
// handed to the window once (taken out of the waiting set-ups).
//
// Registered once by the engine's open; safe to call concurrently.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/repos/project_setup.hpp"

namespace tessarin::engine::repos {

// None: no set-up is ever waiting (the arm answers not ready).
Result<void> register_setup_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<SetupRecords> records);

}  // namespace tessarin::engine::repos
