// Parsing JSON text into a Value.
//
// Accepts exactly one JSON value surrounded by optional white space: no
// comments, no trailing commas, strings of valid UTF-8, nesting up to 128
// arrays and objects. Numbers keep their kind (see value.hpp); "-0" is the
// float -0.0; a number too large for a double is refused. Pure function, safe
// to call from any thread.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace tessarin::json {

// The deepest nesting of arrays and objects that parsing accepts.
inline constexpr std::size_t max_depth = 128;

Result<Value> parse(std::string_view text);

}  // namespace tessarin::json
