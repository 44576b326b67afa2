// The errors of the chat document and of the registry replica's snapshot
// loading and sidebar changes. Each is a plain `Error` whose
// message starts with its kind: "crdt: " for a failure of the document
// library, "schema: " for a document that does not have the expected shape,
// "json: " for a JSON value that could not be read or built. The library and
// JSON kinds keep the underlying error as their cause. They are the base
// error constructors of those kinds under the names this layer reads best
// with.
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tessarin::doc {

Error crdt_error(const Error& library_error);
Error schema_error(std::string_view message);
Error json_error(const Error& json_failure);

}  // namespace tessarin::doc
