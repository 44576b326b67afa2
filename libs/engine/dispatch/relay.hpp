// Calls that run on another of the user's devices: the choice of link
// (a paired computer's direct link, else the device room on the relay) and
// the call over it, bounded by the method's deadline or relayed as a
// stream.
//
// Runs inside the task of the caller's call; destroying it at a wait
// abandons the relayed call. No lock is held across a wait.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime/clock.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/views.hpp"
#include "rpc/device_room/peer_links.hpp"

namespace tessarin::engine::dispatch {

struct RelayLinks {
  RemotePeers* peers = nullptr;                         // optional
  const RegistryView* registry = nullptr;               // optional
  rpc::device_room::PeerLinks* device_room = nullptr;   // optional
  std::reference_wrapper<const rt::Clock> clock;
};

// Sends the call to `device_id` (not this device), with `params` exactly
// as given, and gives its outcome.
rt::Awaitable<CallResult> forward_to_device(RelayLinks links, std::string device_id, const api::MethodInfo& method,
                                            json::Value params);

// One relayed call over `client`, as the method's relay kind says; runs
// `on_link_failure` when the link looks broken (a passed deadline, a
// transport or connection-closed error).
rt::Awaitable<CallResult> call_device_with_deadline(std::shared_ptr<rpc::Client> client, std::string device_id,
                                                    const api::MethodInfo& method, json::Value params,
                                                    std::function<void()> on_link_failure, const rt::Clock& clock);

}  // namespace tessarin::engine::dispatch
