/*
 * Each function forwards to the matching base constructor; only the schema message is first copied
 * into an owned string.
 */
#include "doc/records/doc_error.hpp"

#include <string>

namespace tessarin::doc {

Error crdt_error(const Error& library_error) { return Error::crdt(library_error); }

Error schema_error(std::string_view message) { return Error::schema(std::string(message)); }

Error json_error(const Error& json_failure) { return Error::json(json_failure); }

}  // namespace tessarin::doc
