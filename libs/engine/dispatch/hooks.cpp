/*
 * Each hook reads or marks the Call and then hands it to the next handler, so a chain is built
 * from the inside out and runs from the outside in. For a paired device the order is
 * StaysHereHook, LocalOnlyHooks, AgentOriginHook, WeakServiceHook, then the service. A hook that
 * refuses ends the call, and the handlers behind it never see it.
 */
#include "engine/dispatch/hooks.hpp"

#include "engine/dispatch/agent_door.hpp"

namespace tessarin::engine::dispatch {

namespace {

std::string_view refusal_text(api::LocalOnly kind) {
  switch (kind) {
    case api::LocalOnly::RemoteAccess: return "Remote access is only managed on the device itself";
    case api::LocalOnly::Simulators: return "Simulators are only available on the device itself";
    case api::LocalOnly::DesignBroker: return "The design broker is only available on the device itself";
    case api::LocalOnly::ComputerUse: return "Computer Use is only available on the device itself";
    case api::LocalOnly::None: break;
  }
  return {};
}

}  // namespace

rt::Awaitable<CallResult> LocalOnlyHooks::handle_call(Call call) {
  // A call without a catalogue row has no kind to test and passes on.
  if (call.method && call.method->local_only != api::LocalOnly::None)
    co_return rpc::rpc_fail(rpc::RpcError::message(std::string(refusal_text(call.method->local_only))));
  // The copy in the coroutine's frame keeps the next handler alive through the wait, even if this
  // hook is destroyed meanwhile.
  auto next = next_;
  co_return co_await next->handle_call(std::move(call));
}

rt::Awaitable<CallResult> RunnerActivityHook::handle_call(Call call) {
  if (api::counts_as_runner_activity(call.method)) activity_->fetch_add(1, std::memory_order_relaxed);
  auto next = next_;
  co_return co_await next->handle_call(std::move(call));
}

rt::Awaitable<CallResult> StaysHereHook::handle_call(Call call) {
  call.stays_here = true;
  auto next = next_;
  co_return co_await next->handle_call(std::move(call));
}

rt::Awaitable<CallResult> WeakServiceHook::handle_call(Call call) {
  // The strong reference lasts until the call ends, so the service outlives each call that got
  // past this line.
  auto service = service_.lock();
  if (!service) co_return rpc::rpc_fail(rpc::RpcError::message("the engine is stopping"));
  co_return co_await service->handle_call(std::move(call));
}

std::shared_ptr<CallHandler> remote_door_chain(std::shared_ptr<CallHandler> service,
                                              std::shared_ptr<std::atomic<std::uint64_t>> runner_activity) {
  std::shared_ptr<CallHandler> chain =
      std::make_shared<LocalOnlyHooks>(std::make_shared<AgentOriginHook>(std::move(service)));
  if (runner_activity) chain = std::make_shared<RunnerActivityHook>(std::move(chain), std::move(runner_activity));
  return chain;
}

std::shared_ptr<CallHandler> paired_device_door_chain(const std::shared_ptr<CallHandler>& service) {
  // No counter is given, so this door has no activity hook.
  return std::make_shared<StaysHereHook>(remote_door_chain(std::make_shared<WeakServiceHook>(service)));
}

}  // namespace tessarin::engine::dispatch
