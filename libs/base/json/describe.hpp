// How reading errors show an unexpected value: by its JSON kind, with the
// value itself for scalars ("integer `5`", "floating point `5.0`", "string
// \"a\"") and only the kind for containers ("sequence", "map").
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tessarin::json {

std::string describe(const Value& value);

// A string as descriptions show it: between double quotes, with a backslash
// before a quote or backslash, \n \r \t \0 for those characters and \u{hex}
// for other control and unprintable characters.
std::string describe_string(std::string_view text);

// A float as descriptions show it (the same digits the writer uses).
std::string describe_float(double value);

}  // namespace tessarin::json
