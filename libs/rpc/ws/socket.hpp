// One connected WebSocket (client or server side, plain or TLS), with the
// Beast machinery kept out of sight.
//
// Settings of every socket: messages and frames up to 512 MiB, a 128 KiB
// write buffer, no subprotocol or extension; pings are answered inside.
// A Socket belongs to one task: at most one read() and one write() may be
// outstanding at once, and close() may run beside a read(); all from
// coroutines on that task's strand. An abort of the task cuts a read or
// write short (the socket is then unusable). A connection that drives the
// socket with completion handlers instead (start_read, start_write) keeps
// to one strand the same way and uses no coroutine operation beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"

namespace tessarin::rpc::ws {

inline constexpr std::size_t max_message_bytes = 512u * 1024 * 1024;
inline constexpr std::size_t write_buffer_bytes = 128u * 1024;
// Longer messages leave as fragments of this size.
inline constexpr std::size_t fragment_bytes = 1024u * 1024;

struct Message {
  bool text = true;
  std::string data;
};

// A received message, valid until the next read of its socket.
struct MessageView {
  bool text = true;
  std::string_view data;
};

// What a socket driven by completion handlers reports. Called on the strand
// the operation was started with.
class SocketEvents {
public:
  virtual ~SocketEvents() = default;
  // As read() gives it; an operation cut short by shut() reports an error.
  virtual void on_read(Result<std::optional<MessageView>> message) = 0;
  virtual void on_written(Result<void> outcome) = 0;
};

class Socket {
public:
  virtual ~Socket() = default;
  // The next text or binary message; nullopt when the peer closed the
  // connection or the stream ended; an Error (the transport's text) when the
  // read failed, a size limit or a protocol rule included.
  virtual rt::Awaitable<Result<std::optional<Message>>> read() = 0;
  // A binary message that has already arrived whole, taken without
  // waiting, so that a burst of messages costs no wait for each; nullopt
  // when the next message has not arrived yet or is one only read() takes
  // (a text or fragmented message, a control frame). An Error as read()
  // gives it. Between reads, never beside one.
  virtual Result<std::optional<Message>> read_ready() { return std::optional<Message>(); }
  // Writes one message: up to fragment_bytes as a single frame, longer ones
  // as fragments of fragment_bytes (the last one holding the rest).
  virtual rt::Awaitable<Result<void>> write(std::string_view data, bool text) = 0;
  // Sends a close message without payload; failures are ignored.
  virtual rt::Awaitable<void> close() = 0;
  // Sends pings while the connection is quiet and fails reads when nothing
  // at all arrives within `idle`.
  virtual void set_idle_timeout(std::chrono::seconds idle) = 0;

  // Completion-handler use, all on `strand`, at most one read and one write
  // in flight; each operation keeps `events` alive until it reported.
  virtual void start_read(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) = 0;
  // As write(); `data` must stay valid until on_written.
  virtual void start_write(const rt::Strand& strand, std::string_view data, bool text,
                           std::shared_ptr<SocketEvents> events) = 0;
  // Cuts short the operations in flight and closes the connection at once,
  // without a close message. On the socket's strand.
  virtual void shut() = 0;
};

struct DialError {
  // The server answered the upgrade with 401.
  bool unauthorized = false;
  std::string text;
  // The system's code when the operating system failed the step.
  std::error_code code{};
};

struct DialOptions {
  // Extra header fields of the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // Runs the 250 ms stagger between connection attempts.
  std::reference_wrapper<const rt::Clock> clock;
};

// Dials a ws:// or wss:// URL (name resolution, TCP raced over the resolved
// addresses 250 ms apart, TLS with the system's trust store and host-name
// check, WebSocket handshake). No time limit of its own: callers bound it.
rt::Awaitable<std::expected<std::unique_ptr<Socket>, DialError>> dial(std::string url, DialOptions options);

}  // namespace tessarin::rpc::ws
