#include "mcp/proxy/mcp_proxy.hpp"

#include "api/automations/automation_list.hpp"
#include "api/replies/lists.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::mcp {
namespace {

constexpr std::string_view log_target = "tessarin_mcp::proxy";

std::vector<UpstreamServer> upstream_servers(std::vector<doc::McpServer> servers) {
  std::vector<UpstreamServer> out;
  for (auto& server : servers)
    out.push_back(UpstreamServer{.name = std::move(server.name),
                                 .command = std::move(server.command),
                                 .args = std::move(server.args),
                                 .env = std::move(server.env)});
  return out;
}

}  // namespace

std::string exposed_tool_name(std::string_view server, std::string_view tool) {
  std::string name = std::string(server) + "__" + std::string(tool);
  if (name.size() <= 64) return name;
  name.resize(text::previous_char_boundary(name, 64));
  return name;
}

rt::Awaitable<const std::vector<std::shared_ptr<UpstreamClient>>*> McpProxy::start() {
  auto guard = co_await start_lock_.lock();
  if (started_) co_return &*started_;
  std::vector<std::shared_ptr<UpstreamClient>> clients;
  if (const auto& chat = link_->chat_id()) {
    api::automations::AutomationChatParams params{.chat_id = *chat, .run_key = run_key_};
    auto reply = co_await link_->call(api::Method::GetAutomationRunTools, std::move(params));
    // A reply of another shape starts no server.
    std::optional<api::AutomationRunToolsReply> tools;
    if (!reply) LOG_WARN(log_target, "mcp: no automation tools", {"error", reply.error().message()});
    else if (auto read = read_reply_object<api::AutomationRunToolsReply>(std::move(*reply))) tools = std::move(*read);
    if (tools) {
      std::vector<UpstreamServer> servers = upstream_servers(std::move(tools->servers));
      for (UpstreamServer& server : servers) {
        auto client = co_await UpstreamClient::start(std::move(server), env_, link_->clock());
        if (client) clients.push_back(std::move(*client));
        else LOG_WARN(log_target, "mcp: an automation tool didn't start", {"error", client.error().message()});
      }
    }
  }
  started_ = std::move(clients);
  co_return &*started_;
}

rt::Awaitable<std::vector<json::Value>> McpProxy::tool_entries() {
  const auto* clients = co_await start();
  std::vector<json::Value> out;
  for (const auto& client : *clients)
    for (const json::Value& tool : client->tools()) {
      const json::Value* name = tool.is_object() ? tool.find("name") : nullptr;
      if (!name || !name->is_string()) continue;
      json::Value entry = tool;
      entry.as_object().set("name", json::Value(exposed_tool_name(client->name(), name->as_string())));
      out.push_back(std::move(entry));
    }
  co_return out;
}

rt::Awaitable<std::optional<Result<json::Value>>> McpProxy::call_tool(std::string name, json::Value arguments) {
  const std::size_t mark = name.find("__");
  if (mark == std::string::npos) co_return std::nullopt;
  const std::string prefix = name.substr(0, mark);
  const auto* clients = co_await start();
  for (const auto& client : *clients) {
    if (client->name() != prefix) continue;
    for (const json::Value& tool : client->tools()) {
      const json::Value* own = tool.is_object() ? tool.find("name") : nullptr;
      if (!own || !own->is_string() || exposed_tool_name(client->name(), own->as_string()) != name) continue;
      json::Object params;
      params.set("name", *own);
      params.set("arguments", std::move(arguments));
      auto result = co_await client->request("tools/call", json::Value(std::move(params)), std::chrono::seconds{600});
      co_return std::optional<Result<json::Value>>(std::move(result));
    }
    break;  // only the first server of that name is searched
  }
  co_return std::nullopt;
}

}  // namespace tessarin::mcp
