// The TCP side of a dial: the resolved addresses put in the order they are
// tried (the first address's family first, then the families alternating)
// and the race over them: an attempt every 250 ms, or at once after one
// fails; the first connection wins and the others are dropped.
//
// One operation of the awaiting task; dropping it drops every attempt. For
// the dial in this library; declared here so tests can race chosen
// addresses.
#pragma once

#include <chrono>
#include <expected>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"

namespace tessarin::rpc::ws {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;
using RaceSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, rt::IoExecutor>;

inline constexpr std::chrono::milliseconds attempt_stagger{250};

// Preferred family 1, other 1, preferred 2, other 2, ...; the rest of the
// longer list follows.
std::vector<TcpEndpoint> interleave_families(const std::vector<TcpEndpoint>& resolved);

// The first connection to succeed, or the last attempt's error (no
// addresses: host_not_found).
rt::Awaitable<std::expected<RaceSocket, std::error_code>> race_connect(std::vector<TcpEndpoint> endpoints,
                                                                      const rt::Clock& clock,
                                                                      rt::Duration stagger = attempt_stagger);

}  // namespace tessarin::rpc::ws
