// The MCP bridge extension that Pi loads with "--extension": a fixed ES
// module (assets/tessarin-mcp.mjs, embedded at build time) that starts the
// MCP server named in TESSARIN_PI_MCP and offers its tools to Pi.
//
// Constant text; safe from any thread.
#pragma once

#include <string_view>

namespace tessarin::harness::pi {

inline constexpr std::string_view bridge_file_name = "tessarin-mcp.mjs";
inline constexpr std::string_view bridge_env_var = "TESSARIN_PI_MCP";

std::string_view bridge_module_text();

}  // namespace tessarin::harness::pi
