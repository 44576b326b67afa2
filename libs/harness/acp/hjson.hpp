// Reading Hjson, the hand-edited JSON that Antigravity writes its settings
// in: comments ("#", "//", "/* */"), optional commas, unquoted keys,
// quoteless strings that run to the end of their line, '…' strings, '''
// multi-line strings (their opening column's indent taken off each line),
// and braces optional around the top-level object. Plain JSON reads as it
// always did. A key given twice keeps its last value.
//
// Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace tessarin::harness::acp {

// The value `text` holds; on malformed text an error naming the line and
// column where reading stopped.
Result<json::Value> parse_hjson(std::string_view text);

}  // namespace tessarin::harness::acp
