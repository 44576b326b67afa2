// Dropping null members from a parsed reply, for readers that take a null
// member as a missing one.
//
// A pure function on a value the caller owns.
#pragma once

#include "base/json/value.hpp"

namespace tessarin::json {

// Removes, in place, every object member whose value is null, at every
// depth; null elements of arrays stay.
void strip_null_members(Value& value);

}  // namespace tessarin::json
