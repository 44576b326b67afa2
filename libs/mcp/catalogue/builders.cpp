/*
 * Assembles JSON Schema fragments for tool arguments, from single properties up to whole argument
 * objects. Key order is part of the result, so the order of the set calls matters. The small
 * builders feed object_schema, which the ready-made chat and URL schemas also end in.
 */
#include "mcp/catalogue/builders.hpp"

#include <string>

namespace tessarin::mcp::catalogue {

json::Value property(std::string_view type, std::initializer_list<Constraint> constraints,
                     std::optional<std::string_view> description) {
  json::Object out;
  out.set("type", json::Value(type));
  // The list's elements are const, so keys and values are copied.
  for (const auto& [key, value] : constraints) out.set(std::string(key), value);
  // Tests whether a description was given, not whether it has text; an empty one would still be
  // written.
  if (description) out.set("description", json::Value(*description));
  return out;
}

json::Value enum_property(std::span<const std::string_view> values) {
  json::Array names;
  names.reserve(values.size());
  for (auto v : values) names.emplace_back(v);
  return property("string", {{"enum", json::Value(std::move(names))}});
}

json::Value array_property(json::Value items, std::optional<std::string_view> description) {
  json::Object out;
  out.set("type", "array");
  out.set("items", std::move(items));
  if (description) out.set("description", json::Value(*description));
  return out;
}

json::Value object_schema(json::Object properties, std::initializer_list<std::string_view> required) {
  json::Object out;
  out.set("type", "object");
  out.set("properties", std::move(properties));
  // With nothing required the key is left out instead of publishing an empty array.
  if (required.size() != 0) {
    json::Array names;
    for (auto r : required) names.emplace_back(r);
    out.set("required", std::move(names));
  }
  return out;
}

json::Value device_property() {
  return string_property("Host device: id, unique id prefix, or exact name (see `mesh`). Omit for the local engine.");
}

// `extra` is taken by value so its members can be moved out; they follow `chat` and stay optional.
json::Value chat_tool_schema(json::Object extra) {
  json::Object properties;
  properties.set("chat", string_property("Chat id, unique id prefix, or exact title."));
  for (auto& member : extra.entries) properties.set(std::move(member.key), std::move(member.value));
  return object_schema(std::move(properties), {"chat"});
}

json::Value url_schema() {
  json::Object properties;
  properties.set("url", string_property("The GitHub pull request URL."));
  return object_schema(std::move(properties), {"url"});
}

}  // namespace tessarin::mcp::catalogue
