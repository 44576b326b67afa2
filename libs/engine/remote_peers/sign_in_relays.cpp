#include "engine/remote_peers/sign_in_relays.hpp"

#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::remote_peers {

namespace {

rpc::RpcResult<json::Value> json_of(dispatch::CallResult outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* value = std::get_if<json::Value>(&*outcome)) return std::move(*value);
  return json::Value(nullptr);
}

}  // namespace

rt::Awaitable<dispatch::CallResult> SignInRelays::after_forward(const api::MethodInfo& method,
                                                                std::optional<std::string> login_id,
                                                                std::string target_device, dispatch::CallResult outcome,
                                                                dispatch::DeviceCall call_device) {
  // A stream or a prepared reply carries nothing the relay reads.
  if (outcome && !std::holds_alternative<json::Value>(*outcome)) co_return outcome;
  LoginForward forward = [&call_device](const api::MethodInfo& info,
                                        json::Value params) -> rt::Awaitable<rpc::RpcResult<json::Value>> {
    auto answered = co_await call_device(info, std::move(params));
    co_return json_of(std::move(answered));
  };
  auto read = json_of(std::move(outcome));
  auto after = co_await after_login_forward(relay_, method.name, std::move(login_id), std::move(target_device),
                                            std::move(read), std::move(forward));
  if (!after) co_return std::unexpected(std::move(after.error()));
  co_return rpc::RpcReply(std::move(*after));
}

}  // namespace tessarin::engine::remote_peers
