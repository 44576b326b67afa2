// The engine's RPC service: the handler the start-up gate forwards to once
// the engine is assembled. It holds what the method handlers reach the
// engine through. No method handlers are registered with it yet, so every
// call it receives is an unknown method.
//
// Immutable once built; shared by all concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_core.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine {

class RpcService final : public rpc::RpcHandler {
public:
  static std::shared_ptr<RpcService> from_engine(const std::shared_ptr<EngineCore>& core);

  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override;

  const std::string& device_id() const noexcept { return device_id_; }
  const std::vector<std::string>& capabilities() const noexcept { return capabilities_; }

private:
  std::shared_ptr<EngineCore> core_;
  std::string device_id_;
  std::vector<std::string> capabilities_;
  WorkspaceScope workspace_scope_ = WorkspaceScope::Local;
  std::shared_ptr<auth::Auth> auth_;
};

}  // namespace tessarin::engine
