// Parsing the JSON of settings files people edit by hand: the rules of
// `json::parse` (parse.hpp), plus "//" and "/* */" comments and trailing
// commas. Pure function, safe to call from any thread.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace tessarin::json {

Result<Value> parse_commented(std::string_view text);

}  // namespace tessarin::json
