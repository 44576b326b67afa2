// The client side of the RPC channel: one handle that sends calls and
// streaming calls over a duplex text transport and matches the server's
// frames to them by request id.
//
// A Client is shared (std::shared_ptr); any number of tasks may call and
// stream through it at once. Client::start runs it over a pair of text
// queues (any transport); rpc::connect dials a WebSocket and runs it on the
// socket directly (Client::start_on_socket). Releasing the last reference stops its
// connection task; open streams then end as on a lost connection. A client
// is never reconnected.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/error.hpp"
#include "rpc/handler.hpp"

namespace tessarin::rpc {

// Stream items queued per stream before the connection waits for the reader.
inline constexpr std::size_t stream_queue_capacity = 256;

namespace detail {
struct ClientShared;
class Outbound;
}
namespace ws {
class Socket;
}

// Requests queued towards a socket of rpc::connect before callers wait.
inline constexpr std::size_t socket_queue_capacity = 256;

// The caller's end of a streaming call. Destroying it before the stream
// ended cancels the call on the server. Consumed by one task.
class CallStream final : public ReplyStream {
public:
  CallStream(std::shared_ptr<detail::ClientShared> shared, std::shared_ptr<detail::Outbound> outgoing,
             std::uint64_t id, rt::Receiver<RpcResult<json::Value>> items,
             std::shared_ptr<std::atomic<std::size_t>> queued);
  ~CallStream() override;
  CallStream(const CallStream&) = delete;
  CallStream& operator=(const CallStream&) = delete;

  // The next item; the end (nullopt) after `done`, after the connection
  // ended, or after an error (which is given once, then the end).
  rt::Awaitable<StreamStep> next() override;
  std::uint64_t id() const noexcept { return id_; }

private:
  std::shared_ptr<detail::ClientShared> shared_;
  std::shared_ptr<detail::Outbound> outgoing_;
  std::uint64_t id_;
  rt::Receiver<RpcResult<json::Value>> items_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;  // counted down as items are taken
  bool ended_ = false;
};

struct AckedStream {
  std::unique_ptr<CallStream> stream;
  // Success at the server's first ok, item or done frame for the call; the
  // error of an err frame that came first; nullopt when the connection ended.
  rt::OneshotReceiver<RpcResult<void>> ack;
};

class Client {
public:
  // Starts a client over `outgoing` (texts towards the server) and
  // `incoming` (texts from it); the connection task runs on `executor`.
  static std::shared_ptr<Client> start(const rt::Executor& executor, rt::Sender<std::string> outgoing,
                                       rt::Receiver<std::string> incoming);
  // Starts a client that owns `socket` (rpc::connect does this): the socket
  // is driven by completion handlers on a strand of its own, which match
  // replies as they arrive and write requests as they are queued, without
  // a hand-off between tasks; the connection task watches it end.
  // Releasing the client closes the socket; `url` names it in the log.
  static std::shared_ptr<Client> start_on_socket(const rt::Executor& executor, std::unique_ptr<ws::Socket> socket,
                                                 std::string url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request, one reply. No time limit of its own. Abandoning the call
  // (its task aborted) frees its entry and sends a cancel frame for it.
  // With `resend_key`, the frame carries it (ClientFrame::resend_key), for
  // a caller that may send the call again over another connection.
  rt::Awaitable<RpcResult<json::Value>> call(std::string method, json::Value params,
                                             std::optional<std::string> resend_key = std::nullopt);
  // A request whose reply is a sequence of items.
  rt::Awaitable<RpcResult<std::unique_ptr<CallStream>>> stream(std::string method, json::Value params);
  // The same, with an acknowledgement of the server's first answer.
  rt::Awaitable<RpcResult<AckedStream>> stream_acked(std::string method, json::Value params);
  // stream_acked, returning the stream once the server accepted it (its
  // error otherwise; ConnectionClosed when the connection ended first).
  rt::Awaitable<RpcResult<std::unique_ptr<CallStream>>> stream_accepted(std::string method, json::Value params);

  // Whether the connection task has ended.
  bool is_closed() const;
  // Completes once the connection task has ended.
  rt::Awaitable<void> closed() const;

private:
  Client(std::shared_ptr<detail::ClientShared> shared, std::shared_ptr<detail::Outbound> outgoing,
         rt::WatchReceiver<bool> closed);

  std::shared_ptr<detail::ClientShared> shared_;
  std::shared_ptr<detail::Outbound> outgoing_;
  rt::JoinHandle<void> connection_;
  rt::WatchReceiver<bool> closed_;
};

struct ConnectError {
  enum class Kind { Unauthorized, InvalidToken, Transport };
  Kind kind = Kind::Transport;
  std::string text;
};

struct ConnectOptions {
  // The clock of the 5-second dial limit.
  std::reference_wrapper<const rt::Clock> clock;
};

// Dials the WebSocket at `url` (ws:// or wss://), sending "Bearer <token>"
// when a token is given, under one 5-second limit for the dial and the
// handshake ("timed out dialing <url>"), and starts a client over it.
rt::Awaitable<std::expected<std::shared_ptr<Client>, ConnectError>> connect(std::string url,
                                                                          std::optional<std::string> token,
                                                                          ConnectOptions options);

}  // namespace tessarin::rpc
