// The sign-in methods of the RPC surface, answered from the sign-in state
// alone (so they work while the engine is still assembling).
//
// This engine has no connection to the product's cloud: `AuthStatus`
// streams the signed-out state and its changes, `SignOut` succeeds, and the
// methods that need the cloud answer that sign-in is not available.
// Safe to call concurrently from any task.
#pragma once

#include <memory>
#include <string_view>

#include "engine/auth/auth.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::auth {

bool is_auth_method(std::string_view method) noexcept;

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_rpc(std::shared_ptr<Auth> auth, std::string method,
                                                        json::Value params);

}  // namespace tessarin::engine::auth
