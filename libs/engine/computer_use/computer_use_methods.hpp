// The computer-use methods, one arm each: the status and its watch, the
// three switches, and the operations, each run in a blocking section with
// the caller's name. Calls from the user's other devices never get here
// (the dispatcher's local-only hook refuses them).
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::computer_use {

Result<void> register_computer_use_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<ComputerUse> cu);

// The reply of a screenshot or a whole-screen action.
api::ComputerUseActionReply computer_use_action_reply(const ScreenOutcome& outcome);
// The reply of a desktop tool or app call.
api::DesktopToolReply desktop_tool_reply(const DesktopToolResult& result);

}  // namespace tessarin::engine::computer_use
