// The bridge's client of one of an automation's own MCP servers: the
// server's program as a child on pipes (standard error to the null device),
// JSON-RPC one line each way, the handshake, the whole tool list (at most
// 20 pages), then requests with deadlines, matched to their answers by id.
// A request the server sends is answered "not supported"; notifications
// are dropped. Dropping the client kills the child.
//
// Safe for concurrent requests from any task: lines are written one at a
// time under an asynchronous lock, answers routed by a reader task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/process/child.hpp"

namespace tessarin::mcp {

struct UpstreamServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

class UpstreamClient {
public:
  // Started, initialized and listed; or "<name> didn't start (<command>)",
  // "<name> didn't answer <method>", "<name>: <error>", "<name> stopped".
  // The server starts from `env` with its own variables added. Each
  // request's deadline runs on `clock`, which must outlive the client.
  static rt::Awaitable<Result<std::shared_ptr<UpstreamClient>>> start(UpstreamServer server, env::Environment env,
                                                                      const rt::Clock& clock);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::vector<json::Value>& tools() const noexcept { return tools_; }

  // The answer's result (null when it has none), or the errors above.
  rt::Awaitable<Result<json::Value>> request(std::string method, json::Value params, std::chrono::seconds deadline);

  struct Link;

private:
  explicit UpstreamClient(const rt::Clock& clock) : clock_(&clock) {}
  const rt::Clock* clock_;
  std::string name_;
  std::vector<json::Value> tools_;
  std::shared_ptr<Link> link_;
  std::optional<harness::process::Child> child_;
};

}  // namespace tessarin::mcp
