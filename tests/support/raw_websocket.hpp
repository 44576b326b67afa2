// A WebSocket client written by hand, for tests that look at the exact bytes
// on the wire: a blocking TCP connection to 127.0.0.1, the upgrade request,
// and frames read and written without any library's checks (client frames
// masked, server frames expected unmasked). The test thread plays the peer.
//
// Header-only, shared by the test programs of every module. An object is
// used by one thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tessarin::test {

// A blocking TCP connection to 127.0.0.1:`port`.
struct RawConnection {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};

  explicit RawConnection(std::uint16_t port) {
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  void write(std::string_view bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
  // Everything until the peer closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      auto n = socket.read_some(boost::asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  // Exactly n bytes.
  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    boost::asio::read(socket, boost::asio::buffer(out.data(), n));
    return out;
  }
  // An HTTP response head, up to and with its blank line; what came before
  // the peer closed when it closes first.
  std::string read_head() {
    std::string head;
    char c;
    boost::system::error_code ec;
    while (!head.ends_with("\r\n\r\n")) {
      if (boost::asio::read(socket, boost::asio::buffer(&c, 1), ec) != 1) break;
      head.push_back(c);
    }
    return head;
  }
};

// An upgrade request for "/"; `extra` holds whole header lines ending in CRLF.
inline std::string upgrade_request(std::string_view extra) {
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  req += extra;
  req += "\r\n";
  return req;
}

struct RawFrame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
};

// A connection upgraded with "Authorization: Bearer <token>"; throws when the
// server does not switch protocols.
struct RawWebSocket {
  RawConnection connection;

  RawWebSocket(std::uint16_t port, std::string_view token) : connection(port) {
    connection.write(upgrade_request("Authorization: Bearer " + std::string(token) + "\r\n"));
    auto head = connection.read_head();
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
  }

  // One masked text frame.
  void send_text(std::string_view text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    connection.write(frame);
  }

  RawFrame read_frame() {
    auto head = connection.read_exact(2);
    RawFrame f;
    f.fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    f.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    std::uint64_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len == 126) {
      auto ext = connection.read_exact(2);
      len = (std::uint64_t(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
      auto ext = connection.read_exact(8);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    f.payload = connection.read_exact(len);
    return f;
  }

  // Reads frames until a whole text message is in, skipping pings and
  // pongs; `frames` counts the frames it took.
  std::string read_message(int* frames = nullptr) {
    std::string message;
    int count = 0;
    for (;;) {
      auto f = read_frame();
      if (f.opcode == 0x9 || f.opcode == 0xa) continue;
      ++count;
      message += f.payload;
      if (f.fin) break;
    }
    if (frames) *frames = count;
    return message;
  }
};

}  // namespace tessarin::test
