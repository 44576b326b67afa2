// Conversions between JSON values and the values a chat document stores.
// A JSON value stored under a key becomes a plain nested value (never a
// container; writers replace it whole); every reader turns a container's
// deep value back into JSON. Nesting is kept level for level, so a value is
// as deep in the document as in JSON, and both hold it to `json::max_depth`:
// the document refuses a deeper value where it is written.
//
// Pure functions, safe from any thread.
#pragma once

#include "base/json/value.hpp"
#include "crdt/value.hpp"

namespace tessarin::doc {

// Integers above the signed 64-bit range become the nearest double; object
// key order is not kept (document maps are sorted).
crdt::Value json_to_doc_value(const json::Value& value);

// NaN and infinities become null, byte strings arrays of byte values, text
// containers (in deep values) their text.
json::Value doc_value_to_json(const crdt::Value& value);

}  // namespace tessarin::doc
