#include "remote/listener.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/fs/descriptors.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "remote/offer.hpp"

namespace tessarin::remote {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

constexpr std::string_view listener_target = "tessarin_remote::listener";

bool in_net(const address& a, const address& net, unsigned prefix) {
  if (a.is_v4() != net.is_v4()) return false;
  auto bits = [&](const address& x) {
    std::array<std::uint8_t, 16> b{};
    if (x.is_v4()) {
      auto v = x.to_v4().to_bytes();
      std::copy(v.begin(), v.end(), b.begin());
    } else {
      b = x.to_v6().to_bytes();
    }
    return b;
  };
  auto ab = bits(a), nb = bits(net);
  for (unsigned i = 0; i < prefix; ++i) {
    const unsigned byte = i / 8, bit = 7 - i % 8;
    if (((ab[byte] >> bit) & 1) != ((nb[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool in(const address& a, std::string_view net, unsigned prefix) {
  return in_net(a, asio::ip::make_address(std::string(net)), prefix);
}

bool is_tailnet(const address& a) { return in(a, "100.64.0.0", 10) || in(a, "fd7a:115c:a1e0::", 48); }
bool is_lan(const address& a) {
  if (a.is_v4()) return in(a, "10.0.0.0", 8) || in(a, "172.16.0.0", 12) || in(a, "192.168.0.0", 16);
  return in(a, "fc00::", 7) && !in(a, "fd7a:115c:a1e0::", 48);
}
bool is_link_local(const address& a) { return in(a, "169.254.0.0", 16) || in(a, "fe80::", 10); }
bool is_loopback(const address& a) { return a.is_v4() ? in(a, "127.0.0.0", 8) : a == asio::ip::address_v6::loopback(); }

}  // namespace

Result<RemoteBind> parse_bind(std::string_view text) {
  if (text == "lan") return RemoteBind(BindLan{});
  if (text == "tailnet") return RemoteBind(BindTailnet{});
  if (text == "all") return RemoteBind(BindAll{});
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  // Only the standard text form: what it writes back must be what was given.
  if (!ec && a.to_string() == text) return RemoteBind(a);
  return std::unexpected(Error("bind must be lan, tailnet, all or an IP address, not " + text::debug_quoted(text)));
}

std::string bind_text(const RemoteBind& bind) {
  struct V {
    std::string operator()(BindLan) const { return "lan"; }
    std::string operator()(BindTailnet) const { return "tailnet"; }
    std::string operator()(BindAll) const { return "all"; }
    std::string operator()(const address& a) const { return a.to_string(); }
  };
  return std::visit(V{}, bind);
}

bool binds_every_interface(const RemoteBind& bind) {
  if (std::holds_alternative<BindAll>(bind)) return true;
  const auto* a = std::get_if<address>(&bind);
  return a && a->is_unspecified();
}

std::vector<address> interface_addrs() {
  std::vector<address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG_WARN(listener_target, "remote: listing network interfaces failed",
             {"error", std::error_code(errno, std::generic_category()).message()});
    return out;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
      if (!in(v4, "127.0.0.0", 8)) out.emplace_back(v4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
      asio::ip::address_v6 v6(b, sin6->sin6_scope_id);
      if (v6 != asio::ip::address_v6::loopback()) out.emplace_back(v6);
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<address> listen_addrs(const RemoteBind& bind, const std::vector<address>& interfaces) {
  std::vector<address> out;
  if (std::holds_alternative<BindAll>(bind)) return {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
  if (const auto* a = std::get_if<address>(&bind)) return {*a};
  const bool lan = std::holds_alternative<BindLan>(bind);
  for (const auto& a : interfaces)
    if (lan ? is_lan(a) : is_tailnet(a)) out.push_back(a);
  return out;
}

std::vector<tcp::endpoint> reachable_addrs(const std::vector<tcp::endpoint>& bound,
                                           const std::vector<address>& interfaces) {
  std::vector<tcp::endpoint> out;
  auto add = [&](const address& a, std::uint16_t port) {
    address plain = a;
    if (a.is_v6()) {
      auto v6 = a.to_v6();
      v6.scope_id(0);
      plain = v6;
    }
    tcp::endpoint e(plain, port);
    if (std::ranges::find(out, e) == out.end()) out.push_back(e);
  };
  for (const auto& b : bound) {
    if (!b.address().is_unspecified()) {
      add(b.address(), b.port());
      continue;
    }
    for (const auto& a : interfaces)
      if (a.is_v4() == b.address().is_v4() && !is_link_local(a)) add(a, b.port());
  }
  std::ranges::stable_sort(out, [](const tcp::endpoint& x, const tcp::endpoint& y) {
    return x.address().is_v4() && !y.address().is_v4();
  });
  if (out.size() > max_link_addresses) out.resize(max_link_addresses);
  return out;
}

std::string endpoint_text(const tcp::endpoint& e) {
  const std::string ip = e.address().to_string();
  return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
}

std::vector<std::string> endpoint_texts(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(endpoint_text(e));
  return out;
}

std::vector<tcp::endpoint> advertisable_addrs(const std::vector<tcp::endpoint>& addrs) {
  std::vector<tcp::endpoint> out;
  for (const auto& e : addrs) {
    const auto& a = e.address();
    if (a.is_unspecified() || is_loopback(a) || is_link_local(a) || is_tailnet(a)) continue;
    out.push_back(e);
  }
  return out;
}

namespace {

rt::Awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<RemoteHost> host) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      LOG_WARN(listener_target, "remote: accept failed", {"error", ec.message()});
      co_await host->clock().sleep_until(host->clock().now() + std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code pe;
    tcp::endpoint peer = socket.remote_endpoint(pe);
    if (pe) continue;
    const AddressKey key = address_key(peer.address());
    if (host->failures().is_blocked(key, host->clock().now())) {
      LOG_DEBUG(listener_target, "remote: refusing a rate-limited address", {"peer", endpoint_text(peer)});
      continue;
    }
    auto slot = host->slots()->try_handshake(key);
    if (auto* refusal = std::get_if<SlotRefusal>(&slot)) {
      LOG_WARN(listener_target, "remote: refusing a connection", {"peer", endpoint_text(peer)},
               {"full", refusal_text(*refusal)});
      continue;
    }
    host->spawn_connection(ex, std::move(socket), peer, std::move(std::get<HandshakeSlot>(slot)));
  }
}

}  // namespace

RemoteListener::~RemoteListener() {
  for (auto& t : tasks_) t.abort();
}

rt::Awaitable<Result<std::unique_ptr<RemoteListener>>> RemoteListener::start(const RemoteBind& bind,
                                                                            std::uint16_t port,
                                                                            std::shared_ptr<RemoteHost> host) {
  co_return co_await start_on(bind, port, std::move(host), interface_addrs());
}

rt::Awaitable<Result<std::unique_ptr<RemoteListener>>> RemoteListener::start_on(
    const RemoteBind& bind, std::uint16_t port, std::shared_ptr<RemoteHost> host,
    const std::vector<address>& interfaces) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<tcp::acceptor>> bound;
  std::optional<Error> last;
  std::uint16_t current = port;
  for (const auto& a : listen_addrs(bind, interfaces)) {
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    tcp::endpoint at(a, current);
    acceptor->open(at.protocol(), ec);
    if (!ec) (void)fs::set_close_on_exec(acceptor->native_handle());
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      LOG_WARN(listener_target, "remote: bind failed", {"ip", a.to_string()}, {"port", current},
               {"error", ec.message()});
      last = Error(ec.message());
      continue;
    }
    if (current == 0) {
      auto local = acceptor->local_endpoint(ec);
      if (ec) co_return std::unexpected(Error(ec.message()));
      current = local.port();
    }
    bound.push_back(std::move(acceptor));
  }
  if (bound.empty()) co_return std::unexpected(last ? *last : Error("no network interface matches the bind mode"));
  std::unique_ptr<RemoteListener> listener(new RemoteListener);
  for (const auto& acceptor : bound) {
    boost::system::error_code ec;
    auto local = acceptor->local_endpoint(ec);
    if (ec) co_return std::unexpected(Error(ec.message()));
    listener->addrs_.push_back(local);
  }
  for (auto& acceptor : bound) listener->tasks_.push_back(rt::spawn(ex, accept_loop(acceptor, host)));
  LOG_INFO(listener_target, "remote: Direct Link listening", {"addrs", fmt::format("{}", fmt::join(endpoint_texts(listener->addrs_), ", "))});
  co_return listener;
}

rt::Awaitable<void> RemoteListener::stop() {
  for (auto& t : tasks_) t.abort();
  for (auto& t : tasks_) (void)co_await t.join();
  tasks_.clear();
}

}  // namespace tessarin::remote
