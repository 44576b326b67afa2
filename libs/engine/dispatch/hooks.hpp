// The handlers in front of the RPC service on the doors through which the
// user's other devices come in (a paired computer's direct link, the device
// room): the methods only the device itself may use are refused there, and
// on a Cloud runner every call that does work is counted.
//
// Shared by every connection of their door; they hold no lock and add no
// wait: they read the call's envelope, whose catalogue row was looked up
// once as the call came in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/dispatch/call_handler.hpp"

namespace tessarin::engine::dispatch {

// Refuses the remote-access, simulator, design-broker and computer-use
// methods with their family's text ("... only ... on the device itself");
// passes every other call on unchanged, streams included.
class LocalOnlyHooks final : public CallHandler {
public:
  explicit LocalOnlyHooks(std::shared_ptr<CallHandler> next) : next_(std::move(next)) {}
  rt::Awaitable<CallResult> handle_call(Call call) override;

private:
  std::shared_ptr<CallHandler> next_;
};

// Adds one to `activity` before every call that does work, as the method's
// row says (a call that then fails still counts), so that a Cloud runner can
// tell activity from idleness.
class RunnerActivityHook final : public CallHandler {
public:
  RunnerActivityHook(std::shared_ptr<CallHandler> next, std::shared_ptr<std::atomic<std::uint64_t>> activity)
      : next_(std::move(next)), activity_(std::move(activity)) {}
  rt::Awaitable<CallResult> handle_call(Call call) override;

private:
  std::shared_ptr<CallHandler> next_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_;
};

// Marks every call as one that must run on this engine.
class StaysHereHook final : public CallHandler {
public:
  explicit StaysHereHook(std::shared_ptr<CallHandler> next) : next_(std::move(next)) {}
  rt::Awaitable<CallResult> handle_call(Call call) override;

private:
  std::shared_ptr<CallHandler> next_;
};

// The engine's own service, held weakly: doors that services keep (the
// paired devices' door lives in a handle the remote-access service holds,
// and the service is reached from the method table) would otherwise keep
// the RPC service, and with it the whole engine, alive in a cycle. A call
// after the engine is gone fails.
class WeakServiceHook final : public CallHandler {
public:
  explicit WeakServiceHook(std::weak_ptr<CallHandler> service) : service_(std::move(service)) {}
  rt::Awaitable<CallResult> handle_call(Call call) override;

private:
  std::weak_ptr<CallHandler> service_;
};

// The chain for one door, outermost first: the activity hook (only when a
// counter is given: the device-room door of a Cloud runner), the local-only
// hooks, the agent columns for a call an agent started on another device
// (agent_door.hpp), then `service`.
std::shared_ptr<CallHandler> remote_door_chain(std::shared_ptr<CallHandler> service,
                                              std::shared_ptr<std::atomic<std::uint64_t>> runner_activity = {});

// The door of devices paired with this engine over its direct link: the
// remote door's chain behind StaysHereHook, over the service held weakly.
std::shared_ptr<CallHandler> paired_device_door_chain(const std::shared_ptr<CallHandler>& service);

}  // namespace tessarin::engine::dispatch
