#include "engine/dispatch/call.hpp"

#include <algorithm>

#include "base/json/codec.hpp"

namespace tessarin::engine::dispatch {

namespace {

json::Object members_read(const json::Object& object, const json::RecordDesc& record);

// `value` as a field of `type` reads it, or none when it is of another JSON
// kind (routing then treats the member as absent). Records keep only their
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
      // one that routing reads.
      if (value.is_string() && std::ranges::find(type.enumeration().names, value.as_string()) !=
                                   type.enumeration().names.end())
        return value;
      break;
    case json::TypeKind::Record:
      if (value.is_object()) return json::Value(members_read(value.as_object(), type.record()));
      break;
    default: break;  // no field of the route has another type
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

CallRoute read_route(const json::Value& params) {
  if (!params.is_object()) return {};
  auto members = members_read(params.as_object(), json::type_of<CallRoute>().record());
  if (members.empty()) return {};
  // Every member left has the type its field reads, so the read succeeds.
  auto route = json::read<CallRoute>(json::Value(std::move(members)));
  return route ? std::move(*route) : CallRoute{};
}

Call make_call(std::string name, json::Value params) {
  const auto* method = api::find_method(name);
  auto route = read_route(params);
  return Call{std::move(name), method, std::move(params), std::move(route)};
}

}  // namespace tessarin::engine::dispatch
