// The remote listener ("Direct Link"): the bind setting and the addresses
// it selects, one listening socket per address on one port, one accept
// loop per socket that turns away blocked addresses and connections over
// the slot limits before any byte is read and hands the rest to the host,
// and the addresses paired devices can dial or that may be advertised.
//
// The address functions are pure. A RemoteListener belongs to its owner
// (the engine's Direct Link state); its accept loops are tasks on the
// runtime that share the host by reference count; stop() waits for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "remote/host.hpp"

namespace tessarin::remote {

struct BindLan {
  friend bool operator==(const BindLan&, const BindLan&) = default;
};
struct BindTailnet {
  friend bool operator==(const BindTailnet&, const BindTailnet&) = default;
};
struct BindAll {
  friend bool operator==(const BindAll&, const BindAll&) = default;
};
using RemoteBind = std::variant<BindLan, BindTailnet, BindAll, boost::asio::ip::address>;

// "lan", "tailnet", "all" or an IP address in standard text form, else
// "bind must be lan, tailnet, all or an IP address, not \"…\"".
Result<RemoteBind> parse_bind(std::string_view text);
std::string bind_text(const RemoteBind& bind);
// `all`, 0.0.0.0 and ::.
bool binds_every_interface(const RemoteBind& bind);

// This machine's interface addresses in system order, loopback left out.
std::vector<boost::asio::ip::address> interface_addrs();
std::vector<boost::asio::ip::address> listen_addrs(const RemoteBind& bind,
                                                   const std::vector<boost::asio::ip::address>& interfaces);
// What a device can dial: unspecified binds spread over the interfaces of
// their family (no link-local), each once, IPv4 first, at most 8.
std::vector<boost::asio::ip::tcp::endpoint> reachable_addrs(const std::vector<boost::asio::ip::tcp::endpoint>& bound,
                                                            const std::vector<boost::asio::ip::address>& interfaces);
// "address:port", IPv6 as "[address]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::vector<std::string> endpoint_texts(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
// Without unspecified, loopback, link-local and tailnet addresses.
std::vector<boost::asio::ip::tcp::endpoint> advertisable_addrs(const std::vector<boost::asio::ip::tcp::endpoint>& addrs);

class RemoteListener {
public:
  // Binds every listen address of `bind` on one port (0: the system's
  // choice for the first, the same for the rest) and starts accepting.
  static rt::Awaitable<Result<std::unique_ptr<RemoteListener>>> start(const RemoteBind& bind, std::uint16_t port,
                                                                     std::shared_ptr<RemoteHost> host);
  // The same over given interface addresses (tests).
  static rt::Awaitable<Result<std::unique_ptr<RemoteListener>>> start_on(
      const RemoteBind& bind, std::uint16_t port, std::shared_ptr<RemoteHost> host,
      const std::vector<boost::asio::ip::address>& interfaces);
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;
  ~RemoteListener();

  const std::vector<boost::asio::ip::tcp::endpoint>& addrs() const { return addrs_; }
  // Ends the accept loops and waits for them; sessions are the host's.
  rt::Awaitable<void> stop();

private:
  RemoteListener() = default;
  std::vector<boost::asio::ip::tcp::endpoint> addrs_;
  std::vector<rt::JoinHandle<void>> tasks_;
};

}  // namespace tessarin::remote
