#include "api/methods/call_route.hpp"

#include <algorithm>

#include "base/json/codec.hpp"

namespace tessarin::api {

namespace {

json::Object members_read(const json::Object& object, const json::RecordDesc& record);

// `value` as a field of `type` reads it, or none when it is of another JSON
// kind (the gates then treat the member as absent). Records keep only their
// own members.
std::optional<json::Value> as_read(const json::TypeDesc& type, const json::Value& value) {
  switch (type.kind) {
    case json::TypeKind::Optional: return as_read(type.inner(), value);
    case json::TypeKind::Value: return value;
    case json::TypeKind::String:
      if (value.is_string()) return value;
      break;
    case json::TypeKind::Bool:
      if (value.is_bool()) return value;
      break;
    case json::TypeKind::Enum:
      // Only the text form: an enumeration's {"name": null} form is not
      // one that the gates read.
      if (value.is_string() && std::ranges::find(type.enumeration().names, value.as_string()) !=
                                   type.enumeration().names.end())
        return value;
      break;
    case json::TypeKind::Record:
      if (value.is_object()) return json::Value(members_read(value.as_object(), type.record()));
      break;
    default: break;  // no field of a route has another type
  }
  return std::nullopt;
}

// The members of `object` that `record` reads, so that the read copies
// neither the rest of the params (a file's content, a message's text) nor a
// member it would refuse.
json::Object members_read(const json::Object& object, const json::RecordDesc& record) {
  json::Object out;
  for (const auto& field : record.fields)
    if (const auto* member = object.find(field.key))
      if (auto value = as_read(field.type(), *member)) out.set(std::string(field.key), std::move(*value));
  return out;
}

}  // namespace

json::Value route_members(const json::Value& params, const json::RecordDesc& record) {
  if (!params.is_object()) return json::Value(json::Object{});
  return json::Value(members_read(params.as_object(), record));
}

CallRoute read_route(const json::Value& params) { return read_route_record<CallRoute>(params); }

}  // namespace tessarin::api
