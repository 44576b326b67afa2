// What the design tools give the agent from the engine's replies: the
// screenshot as an image item with its size in the text, the console as
// readable lines. A reply of another shape takes defaults, never an error.
//
// Pure functions.
#pragma once

#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace tessarin::mcp::design {

json::Value screenshot_result(const json::Value& reply, const std::optional<std::string>& path);
json::Value console_result(const json::Value& reply);

}  // namespace tessarin::mcp::design
