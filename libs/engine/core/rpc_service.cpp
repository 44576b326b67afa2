/*
 * Builds a handler that shares ownership of the core, so the engine lives as long as the handler
 * does, and copies the values its accessors return. A request's parameters are ignored; its method
 * name goes into the error.
 */
#include "engine/core/rpc_service.hpp"

#include "engine/lifetime/capabilities.hpp"

namespace tessarin::engine {

std::shared_ptr<RpcService> RpcService::from_engine(const std::shared_ptr<EngineCore>& core) {
  auto s = std::make_shared<RpcService>();
  s->core_ = core;
  s->device_id_ = core->device_id;
  s->capabilities_ = announced_capabilities();
  s->workspace_scope_ = core->workspace_scope;
  s->auth_ = core->auth();
  return s;
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> RpcService::handle_request(std::string method, json::Value params) {
  (void)params;
  co_return rpc::rpc_fail(rpc::RpcError::unknown_method(std::move(method)));
}

}  // namespace tessarin::engine
