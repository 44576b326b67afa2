// One desktop command through its guards and the tool, and the operation
// behind `ComputerUseDesktop` and the agents' `desktop` tool: a request or a
// batch of up to 32, checked before the gate, run under one call guard,
// published into the status, with the preview kept alive.
//
// The guards are the feature: a command never runs against an off-limits
// app (named, under a point, or a window filter's match), on a window or ref
// the owner was not shown, with a system shortcut, into a password field,
// on the clipboard or notifications unless allowed. When a guard refuses,
// the tool has run only the guard's own listing or probe.
//
// Blocking: runs on the blocking pool, one call at a time per controller.
#pragma once

#include <string>

#include "base/json/value.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "engine/computer_use/desktop_command.hpp"

namespace tessarin::engine::computer_use {

// Runs one built command for `caller`, who holds the call guard.
CuResult<DesktopToolResult> run_desktop_command(ComputerUse& cu, const std::string& caller,
                                                const DesktopToolLocation& tool, const DesktopCommand& command);

// The whole operation: check, gate, run, publish.
CuResult<DesktopToolResult> run_desktop_tool(ComputerUse& cu, json::Value request, const std::string& caller);

// Compact {"ok":true,"data":…} or {"ok":false,"error":…}.
std::string result_tree_text(const json::Value& answer, const json::Value& data);

// Removes, at any depth, the array elements whose `app_name` names an
// off-limits app.
void strip_off_limits_entries(json::Value& value);

inline constexpr std::string_view tool_missing_text =
    "quindesk isn't installed with this copy of Tessarin, so the desktop tool can't run. Windows installs that "
    "updated themselves get it from the next installer; development builds set TESSARIN_QUINDESK. On macOS and "
    "Windows the app tools (get_app_state and the others) still work.";

}  // namespace tessarin::engine::computer_use
