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

// After a link was cut: the client of the next live link to the same
// device, once one is up; none when there will be none to send on.
using Relink = std::function<rt::Awaitable<std::shared_ptr<rpc::Client>>(std::shared_ptr<rpc::Client> cut)>;

// How often one relayed call is sent again after a cut link.
inline constexpr int max_resends = 3;

// A fresh resend key (rpc::ClientFrame::resend_key): a random UUID.
std::string new_resend_key();

// One call sent with `resend_key`; when the link closes before the answer,
// sent again under the same key over the link `relink` gives (at most
// max_resends times), so that a host that remembers the key answers with
// the first call's outcome. `cut` is set once a link closed under the call.
// No deadline of its own.
rt::Awaitable<rpc::RpcResult<json::Value>> call_with_resends(std::shared_ptr<rpc::Client> client, std::string method,
                                                             json::Value params, std::string resend_key,
                                                             Relink relink, bool& cut);

// The error of a call whose link closed before it was answered:
// "transport: link to device <id> closed before it answered <method>; the
// call may have been applied there".
rpc::RpcError cut_call_error(std::string_view device_id, std::string_view method);

// One relayed call over `client`, as the method's relay kind says; runs
// `on_link_failure` when the link looks broken (a passed deadline, a
// transport or connection-closed error). A one-shot call carries a resend
// key; with `relink`, a call whose link closed is sent again over the next
// link within the same deadline; otherwise, or when no link comes back in
// time, it fails with cut_call_error.
rt::Awaitable<CallResult> call_device_with_deadline(std::shared_ptr<rpc::Client> client, std::string device_id,
                                                    const api::MethodInfo& method, json::Value params,
                                                    std::function<void()> on_link_failure, const rt::Clock& clock,
                                                    Relink relink = {});

}  // namespace tessarin::engine::dispatch
