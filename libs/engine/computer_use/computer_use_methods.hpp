// The computer-use family of RPC methods: the status and its watch, the
// three switches, and the operations, each run in a blocking section with
// the caller's name. Calls from the user's other devices never get here
// (the dispatcher's local-only hook refuses them).
#pragma once

#include <memory>

#include "engine/computer_use/computer_use.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::computer_use {

rt::Awaitable<dispatch::CallResult> handle_computer_use(std::shared_ptr<ComputerUse> cu, const api::MethodInfo& method,
                                                        json::Value params);

// The reply of a screenshot or a whole-screen action.
api::ComputerUseActionReply computer_use_action_reply(const ScreenOutcome& outcome);
CuResult<json::Value> tool_reply(CuResult<DesktopToolResult> result);
// The reply of a desktop tool or app call.
api::DesktopToolReply desktop_tool_reply(const DesktopToolResult& result);

}  // namespace tessarin::engine::computer_use
