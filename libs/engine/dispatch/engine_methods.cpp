#include "engine/dispatch/engine_methods.hpp"

#include "api/engine/engine_replies.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::dispatch {

Result<void> register_engine_methods(MethodTableBuilder& table, EngineFacts facts) {
  using api::Method;
  auto info = std::make_shared<const json::Value>(std::move(facts.info));
  auto add = [&](Method m, Arm arm) { return table.add(m, std::move(arm)); };
  if (auto r = add(Method::EngineInfo, make_arm([info] { return *info; })); !r) return r;
  if (auto r = add(Method::EngineReady, make_arm([] { return api::EngineReadyReply{}; })); !r) return r;
  if (auto r = add(Method::LocalDevice, make_arm([id = facts.device_id] { return api::LocalDeviceReply{id}; })); !r)
    return r;
  if (facts.workspace_synced) return {};
  auto no_import = [] { return rpc::RpcResult<json::Value>(rpc::rpc_fail(rpc::RpcError::message(std::string(local_import_unavailable)))); };
  if (auto r = add(Method::LocalImportStatus, make_arm(no_import)); !r) return r;
  auto no_import_stream = [] {
    return rpc::RpcResult<rpc::ReplyStreamPtr>(
        rpc::rpc_fail(rpc::RpcError::message(std::string(local_import_unavailable))));
  };
  return add(Method::ImportLocalWorkspace, make_arm(no_import_stream));
}

}  // namespace tessarin::engine::dispatch
