/*
 * Sends a design tool's request to the engine and turns a failed reply into a sentence for the
 * agent. The copy helper fills the params before a call, and the call passes the error's message
 * through the rewriter.
 */
#include "mcp/tools/design_call.hpp"

namespace tessarin::mcp::design {

std::string rewrite_error(std::string_view method, std::string_view text) {
  // Prefixes are peeled in this order, each tested at the start of what remains: for method M, "M:
  // bad params: no file" becomes "no file".
  std::string prefix = std::string(method) + ": ";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  if (text.starts_with("bad params: ")) text.remove_prefix(std::string_view("bad params: ").size());
  if (text.starts_with("transport: "))
    return "Couldn\u2019t reach Tessarin: " + std::string(text.substr(std::string_view("transport: ").size()));
  if (text == "connection closed") return "Lost the connection to Tessarin; try again.";
  return std::string(text);
}

rt::Awaitable<ToolOutcome> call(McpTools& tools, api::Method method, json::Value params) {
  auto reply = co_await tools.link->call(method, std::move(params));
  if (!reply) co_return fail(rewrite_error(api::method_name(method), reply.error().message()));
  co_return std::move(*reply);
}

void copy_present(json::Object& params, const json::Value& arguments, std::initializer_list<std::string_view> names) {
  if (!arguments.is_object()) return;
  for (auto name : names)
    if (const auto* v = arguments.find(name); v && !v->is_null()) params.set(std::string(name), *v);
}

}  // namespace tessarin::mcp::design
