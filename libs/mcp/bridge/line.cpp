/*
 * Turns one line of input into the action the bridge loop takes next. Checks run from the outside
 * in: blank, JSON syntax, object, then which of id and method are present.
 */
#include "mcp/bridge/line.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "mcp/jsonrpc/responses.hpp"

namespace tessarin::mcp::bridge {

namespace {

// The id is null because these refusals happen before a usable request exists.
ReplyLine refuse(std::int64_t code, std::string message) {
  return {json::write(jsonrpc::error_response(nullptr, code, std::move(message)))};
}

}  // namespace

LineAction classify_line(std::string_view line) {
  auto trimmed = text::trim(line);
  if (trimmed.empty()) return SkipLine{};
  auto parsed = json::parse(trimmed);
  if (!parsed) return refuse(jsonrpc::parse_error, "parse error: " + parsed.error().message());
  if (!parsed->is_object()) return refuse(jsonrpc::invalid_request, "expected a JSON-RPC object");
  json::Object& message = parsed->as_object();
  json::Value* id = message.find("id");
  json::Value* method = message.find("method");
  const bool has_method = method && method->is_string();
  // Only the presence of `id` is tested, not its type; dispatch receives the value as sent.
  if (id && has_method) {
    json::Value* params = message.find("params");
    return RequestLine{std::move(method->as_string()), std::move(*id), params ? std::move(*params) : json::Value()};
  }
  if (has_method) return NotificationLine{std::move(method->as_string())};
  // An id without a string method is dropped silently, as a JSON-RPC response would be.
  if (id) return SkipLine{};
  return refuse(jsonrpc::invalid_request, "missing method");
}

}  // namespace tessarin::mcp::bridge
