// The `desktop` tool: the agent's desktop request goes to the engine's
// `ComputerUseDesktop` as it came (the engine checks and runs it), and the
// reply comes back as one readable text, the picture, and the rest.
#pragma once

#include "base/json/value.hpp"

namespace tessarin::mcp::desktop {

// The reply reshaped for the agent: `image` becomes the `_mcpImage` marker;
// `tree` is folded into the `_mcpText` marker after the App, Window, Action
// and note lines (and two line feeds); every other member stays. A reply
// that is not an object comes back unchanged. Pure.
json::Value shape_reply(json::Value reply);

}  // namespace tessarin::mcp::desktop
