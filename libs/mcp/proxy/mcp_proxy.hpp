// The tools of an automation run's own MCP servers: the bridge of a run's
// chat asks the engine for the run's servers (showing the run's key),
// starts each once, offers their tools as "<server>__<tool>" (cut to 64
// bytes at a character boundary) after its own, and forwards a call of
// such a name to its server. A server that fails to start is logged and
// left out; nothing is retried for the life of the bridge.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/mutex.hpp"
#include "mcp/link/engine_link.hpp"
#include "mcp/proxy/upstream_client.hpp"

namespace tessarin::mcp {

// "<server>__<tool>", at most 64 bytes, never cut inside a character.
std::string exposed_tool_name(std::string_view server, std::string_view tool);

class McpProxy {
public:
  // The servers start from `env`, the bridge's environment.
  McpProxy(std::shared_ptr<EngineLink> link, std::string run_key, env::Environment env)
      : link_(std::move(link)), run_key_(std::move(run_key)), env_(std::move(env)) {}

  // The started servers; the first call starts them, later calls wait for it.
  rt::Awaitable<const std::vector<std::shared_ptr<UpstreamClient>>*> start();
  // The servers' tools under their exposed names, for tools/list.
  rt::Awaitable<std::vector<json::Value>> tool_entries();
  // None when `name` is no tool of a started server.
  rt::Awaitable<std::optional<Result<json::Value>>> call_tool(std::string name, json::Value arguments);

private:
  std::shared_ptr<EngineLink> link_;
  std::string run_key_;
  env::Environment env_;
  rt::AsyncMutex start_lock_;
  std::optional<std::vector<std::shared_ptr<UpstreamClient>>> started_;  // under start_lock_, then read-only
};

}  // namespace tessarin::mcp
