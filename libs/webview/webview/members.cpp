#include "webview/members.hpp"

#include <cmath>

namespace tessarin::webview {

Command Command::parse(std::string_view text) {
  Command command;
  command.parser_ = GRef<JsonParser>::adopt(json_parser_new());
  if (!json_parser_load_from_data(command.parser_.get(), text.data(), static_cast<gssize>(text.size()), nullptr))
    return Command{};
  JsonNode* root = json_parser_get_root(command.parser_.get());
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) return Command{};
  command.root_ = json_node_get_object(root);
  return command;
}

std::string member_string(JsonObject* object, const char* name) {
  if (object == nullptr) return {};
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) return {};
  const char* text = json_node_get_string(node);
  return text ? std::string(text) : std::string();
}

double member_number(JsonObject* object, const char* name) {
  if (object == nullptr) return 0;
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node)) return 0;
  const GType type = json_node_get_value_type(node);
  if (type == G_TYPE_INT64) return static_cast<double>(json_node_get_int(node));
  if (type == G_TYPE_DOUBLE) return json_node_get_double(node);
  if (type == G_TYPE_BOOLEAN) return json_node_get_boolean(node) ? 1 : 0;
  return 0;
}

std::uint32_t low_u32(double value) {
  if (!std::isfinite(value)) return 0;
  // fmod keeps the truncation exact for numbers far beyond 64 bits, where
  // a cast would be undefined.
  double low = std::fmod(std::trunc(value), 4294967296.0);
  if (low < 0) low += 4294967296.0;
  return static_cast<std::uint32_t>(low);
}

std::string Command::string(const char* name) const { return member_string(root_, name); }
double Command::number(const char* name) const { return member_number(root_, name); }
std::uint32_t Command::u32(const char* name) const { return low_u32(number(name)); }

double Command::clamped(const char* name, double low, double high) const {
  const double value = number(name);
  if (std::isnan(value)) return low;
  return value < low ? low : value > high ? high : value;
}

JsonObject* Command::object_member(const char* name) const {
  if (root_ == nullptr) return nullptr;
  JsonNode* node = json_object_get_member(root_, name);
  return node && JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}

}  // namespace tessarin::webview
