/*
 * Answers each MCP method by comparing its name in turn and wrapping the result in a JSON-RPC
 * response. Tools come from two sources: the catalogue, filtered by visibility, and an optional
 * proxy whose servers are started before they are listed or called. The catalogue goes first in
 * both listing and calling, so the proxy sees only names that are not visible there.
 */
#include "mcp/jsonrpc/dispatch.hpp"

#include "base/runtime/clock.hpp"
#include "mcp/proxy/mcp_proxy.hpp"

#include <algorithm>

#include "mcp/jsonrpc/instructions.hpp"
#include "mcp/jsonrpc/responses.hpp"
#include "mcp/jsonrpc/visibility.hpp"

namespace tessarin::mcp::jsonrpc {

namespace {

// Echoes the asked version only on an exact match: "2025-03-26" comes back unchanged, while an
// unknown, missing or non-string one gets "2025-06-18".
json::Value initialize_result(const json::Value& params) {
  std::string_view version = protocol_versions.front();
  if (const json::Value* asked = params.find("protocolVersion"); asked && asked->is_string()) {
    auto known = std::find(protocol_versions.begin(), protocol_versions.end(), asked->as_string());
    if (known != protocol_versions.end()) version = *known;
  }
  json::Object tools;
  // Tells clients not to expect a notification when the tool list changes.
  tools.set("listChanged", false);
  json::Object capabilities;
  capabilities.set("tools", std::move(tools));
  json::Object info;
  info.set("name", json::Value(server_name));
  info.set("version", json::Value(server_version));
  json::Object result;
  result.set("protocolVersion", json::Value(version));
  result.set("capabilities", std::move(capabilities));
  result.set("serverInfo", std::move(info));
  result.set("instructions", json::Value(server_instructions));
  return result;
}

// Lets clients that ask for prompts or resources get an empty list instead of an unknown-method
// error, although initialize announces tools only.
json::Value empty_list(std::string_view key) {
  json::Object result;
  result.set(std::string(key), json::Array{});
  return result;
}

// Bounds the wait for the proxy's start, not the forwarded call that follows it.
constexpr std::chrono::seconds proxy_start_limit{90};

rt::Awaitable<json::Value> call(std::shared_ptr<McpTools> tools, json::Value id, json::Value params) {
  const json::Value* name = params.find("name");
  if (!name || !name->is_string()) co_return error_response(std::move(id), invalid_params, "tools/call needs a tool name");
  std::string tool = name->as_string();
  json::Value arguments = json::Object{};
  if (json::Value* given = params.as_object().find("arguments")) arguments = std::move(*given);
  // A hidden tool, or a name no automation server of this run has, is
  // answered like a name that does not exist.
  if (!is_visible_tool(tools->link->chat_id(), tools->env, tool)) {
    // Only names containing "__" can reach the proxy, so a mistyped plain name is refused at once
    // without waiting for servers to start.
    if (tools->proxy && tool.find("__") != std::string::npos) {
      auto proxied = co_await rt::with_timeout(tools->link->clock(), proxy_start_limit, tools->proxy->start());
      if (proxied) {
        auto forwarded = co_await tools->proxy->call_tool(tool, std::move(arguments));
        if (forwarded) {
          if (*forwarded) co_return ok_response(std::move(id), std::move(**forwarded));
          // The inner failure is the tool's own, so it travels as a successful response with
          // isError set. An empty outer result falls through to the unknown-tool error, which is
          // why `tool` was not moved into the call.
          co_return ok_response(std::move(id), tool_result(std::unexpected(std::move(forwarded->error()))));
        }
      }
    }
    co_return error_response(std::move(id), invalid_params, "unknown tool: " + tool);
  }
  auto outcome = co_await call_tool(*tools, std::move(tool), std::move(arguments));
  co_return ok_response(std::move(id), tool_result(std::move(outcome)));
}

}  // namespace

// Taking the shared pointer by value keeps McpTools alive across every co_await.
rt::Awaitable<json::Value> dispatch(std::shared_ptr<McpTools> tools, std::string method, json::Value id,
                                    json::Value params) {
  if (method == "initialize") co_return ok_response(std::move(id), initialize_result(params));
  if (method == "ping") co_return ok_response(std::move(id), json::Object{});
  if (method == "tools/list") {
    json::Value listed = tool_list_json(visible_tools(tools->link->chat_id(), tools->env));
    if (tools->proxy) {
      // At most 90 s for the servers to start; then without them.
      auto started = co_await rt::with_timeout(tools->link->clock(), proxy_start_limit, tools->proxy->start());
      if (started)
        for (json::Value& entry : co_await tools->proxy->tool_entries()) listed.as_array().push_back(std::move(entry));
    }
    json::Object result;
    result.set("tools", std::move(listed));
    co_return ok_response(std::move(id), std::move(result));
  }
  if (method == "tools/call") co_return co_await call(std::move(tools), std::move(id), std::move(params));
  if (method == "prompts/list") co_return ok_response(std::move(id), empty_list("prompts"));
  if (method == "resources/list") co_return ok_response(std::move(id), empty_list("resources"));
  co_return error_response(std::move(id), method_not_found, "unknown method: " + method);
}

}  // namespace tessarin::mcp::jsonrpc
