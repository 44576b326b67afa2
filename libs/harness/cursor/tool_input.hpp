// The `input` of an `unknown` tool call as agents report it: kept only when
// the agent gave one, so a null never shows up as an input.
//
// Pure; safe from any thread.
#pragma once

#include <optional>

#include "base/json/value.hpp"

namespace tessarin::harness::cursor {

// A copy of `value` when `present`, else nothing. Callers pass
// `!value.is_null()` as the flag.
inline std::optional<json::Value> optional_tool_input(bool present, const json::Value& value) {
  if (!present) return std::nullopt;
  return value;
}

}  // namespace tessarin::harness::cursor
