// Questions to the kernel's socket diagnostics (NETLINK_SOCK_DIAG): who owns
// a loopback TCP connection's client end, one exact lookup by the
// connection's four addresses; and the listening TCP sockets, which the
// kernel finds without walking the connections (reading /proc/net/tcp walks
// every bucket of the connection table, milliseconds on a large machine
// however few sockets there are). Blocking (netlink round trips); no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/previews/proc_tables.hpp"

namespace tessarin::engine::previews {

// The uid of the TCP socket whose local end is `client` and whose remote
// end is `server`; none when the kernel knows no such socket or cannot be
// asked.
std::optional<std::uint32_t> tcp_socket_owner(const Endpoint& client, const Endpoint& server);

// The listening TCP sockets of both families reachable over loopback, as
// `add_listening_sockets` gives them from the /proc tables (inode -> the
// address the engine reaches it at); none when the kernel cannot be asked.
std::optional<std::unordered_map<std::string, Endpoint>> listening_tcp_sockets();

}  // namespace tessarin::engine::previews
