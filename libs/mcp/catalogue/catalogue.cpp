/*
 * Keeps the tool catalogue as one list made on first use, looks rows up in it by exact name, and
 * checks a list of rows for a usable name, description, schema and handler. find_tool goes through
 * built, so the pointer it returns leads into that one static list and stays valid while the
 * process runs normally. check_catalogue reads only the span it is given and stops at the first
 * row that breaks a rule.
 */
#include <algorithm>
#include <set>
#include <string>

#include "mcp/catalogue/families.hpp"

namespace tessarin::mcp::catalogue {

namespace {

bool plain_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool object_schema_of(const json::Value& schema) {
  if (!schema.is_object()) return false;
  const json::Value* type = schema.find("type");
  const json::Value* properties = schema.find("properties");
  return type && type->is_string() && type->as_string() == "object" && properties && properties->is_object();
}

}  // namespace

const std::vector<ToolDefinition>& built() {
  // The catalogue never changes within a process.
  static const std::vector<ToolDefinition> tools = definitions();
  return tools;
}

const ToolDefinition* find_tool(std::string_view name) {
  const auto& tools = built();
  auto it = std::ranges::find(tools, name, &ToolDefinition::name);
  return it == tools.end() ? nullptr : &*it;
}

Result<void> check_catalogue(std::span<const ToolDefinition> tools) {
  std::set<std::string_view> names;
  for (const auto& tool : tools) {
    const std::string label = "tool " + std::string(tool.name) + ": ";
    if (!plain_name(tool.name)) return fail(label + "the name is not lower-case letters, digits and '_' of at most 64 bytes");
    // insert yields false in `.second` for a name already seen, so of two equal rows the later one
    // is reported.
    if (!names.insert(tool.name).second) return fail(label + "the name is taken by an earlier row");
    if (tool.description.empty()) return fail(label + "no description");
    if (!object_schema_of(tool.input_schema)) return fail(label + "the input schema is not an object schema");
    if (!tool.handler) return fail(label + "no handler");
  }
  return {};
}

}  // namespace tessarin::mcp::catalogue
