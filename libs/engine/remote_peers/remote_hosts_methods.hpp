// The six methods of this device's paired computers: AddRemoteHost (a
// stream of the pairing's reports), ListRemoteHosts, WatchRemoteHosts,
// RemoveRemoteHost, ListNearbyHosts and WatchNearbyHosts.
//
// Runs on the call's task and waits on nothing of its own.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/remote_peers/remote_peers.hpp"

namespace tessarin::engine::remote_peers {

// "host" and "host:port" as typed: a missing or invalid port gets 28655,
// a bare IPv6 address is bracketed first.
std::string complete_host_address(std::string_view text);

// Adds the six methods' arms, answered from `peers`.
Result<void> register_remote_hosts_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<RemotePeers> peers);

}  // namespace tessarin::engine::remote_peers
