// One entry of the MCP tool catalogue: the name agents call, the text they
// read to decide when to call it, and the JSON schema of its arguments.
//
// A plain value; the catalogue is rebuilt by whoever needs it.
#pragma once

#include <string_view>

#include "base/json/value.hpp"

namespace tessarin::mcp {

struct ToolDefinition {
  std::string_view name;         // a compiled-in constant
  std::string_view description;  // a compiled-in constant
  json::Value input_schema;      // always an object: type, properties[, required]
};

}  // namespace tessarin::mcp
