// Equality of JSON values as the registry compares field values: numbers of
// the same kind (non-negative integer, negative integer, float) and value,
// arrays element by element, objects with the same keys and equal values in
// any key order. Pure.
#pragma once

#include "base/json/value.hpp"

namespace tessarin::registry {

bool json_equal(const json::Value& a, const json::Value& b);

}  // namespace tessarin::registry
