#include "engine/auth/auth_rpc.hpp"

#include "api/engine/engine_replies.hpp"
#include "api/replies/serialize.hpp"
#include "api/watch_items/status_items.hpp"
#include "base/json/codec.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::auth {

namespace {

api::SignInState status_value(const Auth& auth) {
  (void)auth;  // this engine is never signed in
  return api::sign_in::SignedOut{};
}

}  // namespace

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_rpc(std::shared_ptr<Auth> auth, const api::MethodInfo& method,
                                                        json::Value params) {
  (void)params;
  switch (method.method) {
    case api::Method::AuthStatus:
      co_return rpc::RpcReply(dispatch::make_watch_stream(
          auth->subscribe(), [auth](const SignInChange&) { return api::serialize_response(status_value(*auth)); }));
    case api::Method::SignOut:
      co_return rpc::RpcReply(json::to_value(api::OkReply{}));
    default:
      co_return rpc::rpc_fail(rpc::RpcError::message("product sign-in is not available in this engine"));
  }
}

Result<void> register_auth_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<Auth> auth) {
  return table.add_family(api::MethodFamily::SignIn,
                          [auth](const api::MethodInfo& method, json::Value params) {
                            return handle_rpc(auth, method, std::move(params));
                          });
}

}  // namespace tessarin::engine::auth
