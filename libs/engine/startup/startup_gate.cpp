#include "engine/startup/startup_gate.hpp"

#include "api/engine/engine_replies.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/select.hpp"
#include "engine/auth/auth_rpc.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/passed_error.hpp"

namespace tessarin::engine {

StartupGate::StartupGate(std::shared_ptr<const StartupContext> context)
    : context_(std::move(context)), sign_in_(auth::sign_in_methods(context_->auth)) {}

rt::Awaitable<dispatch::CallResult> StartupGate::handle_call(dispatch::Call call) {
  auto ctx = context_;
  const auto* info = call.method;
  const auto role = info ? info->startup : api::StartupRole::Held;
  if (role == api::StartupRole::AtOnce) {
    // The sign-in methods work from the sign-in state alone; the engine's
    // description is known before it is assembled.
    if (info->family == api::MethodFamily::Auth) {
      // An account change ends the voice sessions first, as it does for
      // the calls the RPC service runs (they would go on under the old
      // credentials otherwise).
      if (info->has(api::T_AccountChange) && ctx->voice_stop)
        if (auto voice = ctx->voice_stop->get(); voice && voice->stop_all) voice->stop_all();
      const auto* arm = sign_in_->arm(info->method);
      if (!arm) co_return rpc::rpc_fail(dispatch::call_failure(Error(std::string(auth::not_available_text))));
      co_return co_await arm->run(std::move(call));
    }
    co_return rpc::RpcReply(json::to_value(ctx->info));
  }

  auto boot = ctx->boot;  // this call's own view of the status
  const bool ready_call = role == api::StartupRole::WaitsReady;
  if (role == api::StartupRole::Held && ctx->early_calls && boot.get().kind == BootStatus::Kind::Booting) {
    // While the engine is assembled, the early service (once it is there)
    // may take the call; declined, it waits below as any other.
    auto early = ctx->early_calls->subscribe();
    rt::Select select;
    while (boot.get().kind == BootStatus::Kind::Booting) {
      if (auto calls = early.get()) {
        if (auto served = co_await calls->try_call(call)) co_return std::move(*served);
        break;
      }
      const auto which = co_await select.ready(boot, early);
      if (which == 0) {
        if (!co_await boot.next()) break;
      } else if (!co_await early.next()) {
        break;
      }
    }
  }
  for (;;) {
    auto status = boot.get();
    if (status.kind == BootStatus::Kind::Failed) co_return rpc::rpc_fail(dispatch::call_failure(Error(status.message)));
    if (status.kind == BootStatus::Kind::Ready) break;
    if (!co_await boot.next()) {
      if (ready_call) co_return rpc::rpc_fail(dispatch::call_failure(Error("engine assembly ended without a result")));
      co_return rpc::rpc_fail(dispatch::call_failure(dispatch::passed_through(rpc::RpcError::connection_closed())));
    }
  }
  if (ready_call) co_return rpc::RpcReply(json::to_value(api::EngineReadyReply{}));
  auto service = ctx->service->get();
  if (!service || !*service)
    co_return rpc::rpc_fail(dispatch::call_failure(Error("engine became ready without an RPC service")));
  co_return co_await (*service)->handle_call(std::move(call));
}

}  // namespace tessarin::engine
