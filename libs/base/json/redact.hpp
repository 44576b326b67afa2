// Reading errors with the offending values taken out, for logs. A reading
// error may quote what a client sent ("invalid type: string \"hunter2\"...");
// params can carry secrets, so logs keep the shape of the error and drop
// the values.
// Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::json {

// `text` with every quoted scalar replaced by its kind alone: string "x",
// integer `5`, floating point `1.5`, boolean `true` and unknown variant `x`
// become string, integer, floating point, boolean and unknown variant.
std::string redact_values(std::string_view text);

}  // namespace tessarin::json
