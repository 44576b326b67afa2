#include "engine/previews/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/fs/unique_fd.hpp"

namespace tessarin::engine::previews {

namespace {

void put_address(const boost::asio::ip::address& address, __be32 out[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&out[0], bytes.data(), 4);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), 16);
  }
}

boost::asio::ip::address address_of(const inet_diag_msg& diag) {
  if (diag.idiag_family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &diag.id.idiag_src[0], 4);
    return boost::asio::ip::address_v4(bytes);
  }
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), diag.id.idiag_src, 16);
  return boost::asio::ip::address_v6(bytes);
}

// A netlink socket to the kernel's socket diagnostics with one TCP
// question sent on it; none when the kernel cannot be asked.
std::optional<fs::UniqueFd> ask(const inet_diag_req_v2& question, std::uint16_t flags) {
  const int raw = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (raw < 0) return std::nullopt;
  fs::UniqueFd fd(raw);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  message.request = question;
  message.request.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;
  return fd;
}

// One family's listening sockets into `table`; false when the kernel
// could not be asked or broke off.
bool add_listening(int family, std::unordered_map<std::string, Endpoint>& table) {
  inet_diag_req_v2 question{};
  question.sdiag_family = static_cast<__u8>(family);
  question.idiag_states = 1u << TCP_LISTEN;
  auto fd = ask(question, NLM_F_DUMP);
  if (!fd) return false;
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    auto got = ::recv(fd->get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return false;
    for (auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(reply, static_cast<unsigned>(got));
         reply = NLMSG_NEXT(reply, got)) {
      if (reply->nlmsg_type == NLMSG_DONE) return true;
      if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
      if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
      if (diag->idiag_state != TCP_LISTEN || diag->idiag_family != family) continue;
      if (auto reach = loopback_reach(address_of(*diag), ntohs(diag->id.idiag_sport)))
        table.insert_or_assign(std::to_string(diag->idiag_inode), *reach);
    }
  }
}

}  // namespace

std::optional<std::unordered_map<std::string, Endpoint>> listening_tcp_sockets() {
  std::unordered_map<std::string, Endpoint> table;
  if (!add_listening(AF_INET, table)) return std::nullopt;
  // A machine without IPv6 refuses the second question; its v4 sockets
  // are still the whole answer.
  (void)add_listening(AF_INET6, table);
  return table;
}

std::optional<std::uint32_t> tcp_socket_owner(const Endpoint& client, const Endpoint& server) {
  if (client.address().is_v4() != server.address().is_v4()) return std::nullopt;
  inet_diag_req_v2 question{};
  question.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
  question.idiag_states = ~0u;
  auto& id = question.id;
  id.idiag_sport = htons(client.port());
  id.idiag_dport = htons(server.port());
  put_address(client.address(), id.idiag_src);
  put_address(server.address(), id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto fd = ask(question, 0);
  if (!fd) return std::nullopt;
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  const auto got = ::recv(fd->get(), buffer.data(), buffer.size(), 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data());
  if (!NLMSG_OK(reply, static_cast<unsigned>(got)) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  return diag->idiag_uid;
}

}  // namespace tessarin::engine::previews
