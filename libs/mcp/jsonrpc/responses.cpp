/*
 * Builds the JSON-RPC envelopes and turns a tool's outcome into the MCP result that goes inside
 * one. For a success, tool_result first pulls the marker members out of the value, then makes the
 * content items, and last moves what remains into structuredContent. A failed outcome becomes a
 * result too, with isError true and the error chain as its text.
 */
#include "mcp/jsonrpc/responses.hpp"

#include <utility>

#include "base/json/text.hpp"

namespace tessarin::mcp::jsonrpc {

json::Value ok_response(json::Value id, json::Value result) {
  json::Object out;
  out.set("jsonrpc", "2.0");
  out.set("id", std::move(id));
  out.set("result", std::move(result));
  return out;
}

json::Value error_response(json::Value id, std::int64_t code, std::string message) {
  json::Object error;
  error.set("code", json::Value(static_cast<long long>(code)));
  error.set("message", std::move(message));
  json::Object out;
  out.set("jsonrpc", "2.0");
  out.set("id", std::move(id));
  out.set("error", std::move(error));
  return out;
}

// Fills the gap with the last entry instead of shifting, so order is not kept: taking b from a, b,
// c, d leaves a, d, c.
std::optional<json::Value> take_member(json::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto& entries = value.as_object().entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key != key) continue;
    json::Value taken = std::move(entries[i].value);
    // The check avoids moving the last entry onto itself.
    if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
    entries.pop_back();
    return taken;
  }
  return std::nullopt;
}

namespace {

json::Value text_item(std::string text) {
  json::Object item;
  item.set("type", "text");
  item.set("text", std::move(text));
  return item;
}

// The image item of an "_mcpImage" marker: only an object with a string "data".
std::optional<json::Value> image_item(const json::Value& marker) {
  const json::Value* data = marker.find("data");
  if (!data || !data->is_string()) return std::nullopt;
  const json::Value* mime = marker.find("mimeType");
  json::Object item;
  item.set("type", "image");
  item.set("data", *data);
  item.set("mimeType", mime && mime->is_string() ? *mime : json::Value("image/png"));
  return item;
}

}  // namespace

json::Value tool_result(ToolOutcome outcome) {
  json::Object result;
  if (!outcome) {
    result.set("content", json::Array{text_item(outcome.error().chain_text())});
    result.set("isError", true);
    return result;
  }
  json::Value value = std::move(*outcome);
  std::optional<json::Value> image;
  // A marker is removed even when it turns out malformed, so it never shows in the text or
  // structuredContent.
  if (auto marker = take_member(value, "_mcpImage")) image = image_item(*marker);
  std::optional<std::string> text;
  if (auto marker = take_member(value, "_mcpText"); marker && marker->is_string()) text = std::move(marker->as_string());
  // Must run before the value is moved below. A string is used as it is, without JSON quotes.
  if (!text) text = value.is_string() ? value.as_string() : json::write(value, json::Format::Pretty);
  json::Array content{text_item(std::move(*text))};
  if (image) content.push_back(std::move(*image));
  result.set("content", std::move(content));
  if (value.is_object()) {
    result.set("structuredContent", std::move(value));
  } else {
    // structuredContent has to be an object, so a bare 5 becomes {"result": 5}.
    json::Object wrapped;
    wrapped.set("result", std::move(value));
    result.set("structuredContent", std::move(wrapped));
  }
  result.set("isError", false);
  return result;
}

}  // namespace tessarin::mcp::jsonrpc
