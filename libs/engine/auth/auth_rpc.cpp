#include "engine/auth/auth_rpc.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

namespace tessarin::engine::auth {

namespace {

json::Value status_value(const Auth& auth) {
  (void)auth;  // this engine is never signed in
  return json::Object({json::Member{"state", "signedOut"}});
}

}  // namespace

bool is_auth_method(std::string_view method) noexcept {
  static constexpr std::array<std::string_view, 8> names = {"SignIn",   "SignOut",        "ListOrgs",
                                                            "CreateOrg", "SelectOrg",     "AuthStatus",
                                                            "SignInHeadless", "CompleteSignIn"};
  for (auto n : names)
    if (n == method) return true;
  return false;
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_rpc(std::shared_ptr<Auth> auth, std::string method,
                                                        json::Value params) {
  (void)params;
  if (method == "AuthStatus") {
    auto ch = rt::unbounded_channel<rpc::RpcResult<json::Value>>();
    auto changes = auth->subscribe();
    auto ex = co_await boost::asio::this_coro::executor;
    auto producer = rt::spawn(ex, [auth, changes, out = ch.sender]() mutable -> rt::Awaitable<void> {
      if (out.try_send(status_value(*auth)) != rt::TrySend::sent) co_return;
      while (co_await changes.next()) {
        if (out.try_send(status_value(*auth)) != rt::TrySend::sent) co_return;
      }
    });
    ch.sender.reset();
    co_return rpc::RpcReply(std::make_unique<rpc::ChannelStream>(std::move(ch.receiver), producer.abort_handle()));
  }
  if (method == "SignOut") co_return rpc::RpcReply(json::Value(json::Object({json::Member{"ok", true}})));
  co_return rpc::rpc_fail(rpc::RpcError::message("product sign-in is not available in this engine"));
}

}  // namespace tessarin::engine::auth
