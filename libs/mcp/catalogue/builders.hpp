// Schema builders shared by the catalogue's families. Every builder inserts
// keys in the order they are published: "type" first, then the constraints,
// "description" last; at the top level "type", "properties", "required".
//
// Pure functions returning new values.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"

namespace tessarin::mcp::catalogue {

// One constraint key and its value, inserted in the order given.
using Constraint = std::pair<std::string_view, json::Value>;

// {"type": type, constraints..., "description": description} (no
// "description" key when it is empty and `described` is false).
json::Value property(std::string_view type, std::initializer_list<Constraint> constraints = {},
                     std::optional<std::string_view> description = std::nullopt);
inline json::Value described(std::string_view type, std::string_view description) {
  return property(type, {}, description);
}

// The plain properties: {"type", "description"}.
inline json::Value string_property(std::string_view d) { return described("string", d); }
inline json::Value boolean_property(std::string_view d) { return described("boolean", d); }
inline json::Value integer_property(std::string_view d) { return described("integer", d); }
inline json::Value number_property(std::string_view d) { return described("number", d); }
// {"type": type} alone.
inline json::Value type_only(std::string_view type) { return property(type); }
// {"type": "string", "enum": [values...]}.
json::Value enum_property(std::span<const std::string_view> values);
// {"type": "array", "items": items[, "description"]}.
json::Value array_property(json::Value items, std::optional<std::string_view> description = std::nullopt);

// {"type": "object", "properties": properties[, "required": [...]]}; no
// "required" key when none is required.
json::Value object_schema(json::Object properties, std::initializer_list<std::string_view> required = {});

// The `device` property of list_projects, list_harnesses and list_models.
json::Value device_property();
// The schema of a tool that acts on one chat: `chat` first and the only
// required property, then `extra` in its order.
json::Value chat_tool_schema(json::Object extra = {});
// The schema of link_pull_request and unlink_pull_request: `url`, required.
json::Value url_schema();

}  // namespace tessarin::mcp::catalogue
