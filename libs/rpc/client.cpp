#include "rpc/client.hpp"

#include <mutex>
#include <unordered_map>
#include <variant>

#include "base/log/log.hpp"
#include "rpc/detail/first_of.hpp"
#include "rpc/frames.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::rpc {

namespace detail {

struct CallEntry {
  rt::OneshotSender<RpcResult<json::Value>> reply;
};
struct StreamEntry {
  rt::Sender<RpcResult<json::Value>> items;
  // Acknowledged streams only, until the acknowledgement fired.
  std::optional<rt::OneshotSender<RpcResult<void>>> ack;
};
using Entry = std::variant<CallEntry, StreamEntry>;

// What the handle, its streams and its connection task share. The lock is
// held for single table operations only, never across a wait.
struct ClientShared {
  explicit ClientShared(rt::Executor ex) : executor(std::move(ex)) {}
  const rt::Executor executor;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> pending;

  std::optional<Entry> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    std::optional<Entry> entry(std::move(it->second));
    pending.erase(it);
    return entry;
  }
};

}  // namespace detail

namespace {

constexpr const char* log_target = "tessarin_rpc::client";
using detail::CallEntry;
using detail::ClientShared;
using detail::StreamEntry;

std::string cancel_text(std::uint64_t id) { return write_client_frame(ClientFrame{id, std::nullopt, {}, true}); }

// Queues a cancel frame without waiting: at once when there is room, else
// from a small task; silently nothing when the connection is gone.
void send_cancel(const ClientShared& shared, const rt::Sender<std::string>& outgoing, std::uint64_t id) {
  auto text = cancel_text(id);
  if (outgoing.try_send(text) != rt::TrySend::full) return;
  (void)rt::spawn(shared.executor, [out = outgoing, text = std::move(text)]() mutable -> rt::Awaitable<void> {
    (void)co_await out.send(std::move(text));
  });
}

// Ends every open request when the connection task ends, however it ends.
struct EndOfConnection {
  std::shared_ptr<ClientShared> shared;
  rt::WatchSender<bool> closed;
  ~EndOfConnection() {
    std::unordered_map<std::uint64_t, detail::Entry> entries;
    {
      std::lock_guard lock(shared->mutex);
      entries.swap(shared->pending);
    }
    for (auto& [id, entry] : entries) {
      if (auto* call = std::get_if<CallEntry>(&entry)) {
        call->reply.send(rpc_fail(RpcError::connection_closed()));
      } else if (auto& stream = std::get<StreamEntry>(entry); stream.ack) {
        stream.ack->send(rpc_fail(RpcError::connection_closed()));
      }
    }
    entries.clear();
    closed.send(true);
  }
};

void fire_ack(StreamEntry& stream, RpcResult<void> outcome) {
  if (!stream.ack) return;
  stream.ack->send(std::move(outcome));
  stream.ack.reset();
}

rt::Awaitable<void> handle_frame(ClientShared& shared, rt::Sender<std::string>& outgoing, ServerFrame frame) {
  const auto id = frame.id;
  if (frame.err) {
    auto error = RpcError::from_display(*frame.err);
    auto entry = shared.take(id);
    if (entry) {
      if (auto* call = std::get_if<CallEntry>(&*entry)) {
        call->reply.send(rpc_fail(std::move(error)));
        co_return;
      }
      auto& stream = std::get<StreamEntry>(*entry);
      if (stream.ack) {
        fire_ack(stream, rpc_fail(std::move(error)));
        co_return;
      }
    }
    LOG_DEBUG(log_target, "rpc: stream ended with error", {"id", id}, {"error", *frame.err});
    // A stream that failed ends with its error, after the items before it.
    if (entry) (void)co_await std::get<StreamEntry>(*entry).items.send(rpc_fail(std::move(error)));
    co_return;
  }
  if (frame.ok) {
    std::lock_guard lock(shared.mutex);
    auto it = shared.pending.find(id);
    if (it == shared.pending.end()) co_return;
    if (auto* call = std::get_if<CallEntry>(&it->second)) {
      auto reply = std::move(call->reply);
      shared.pending.erase(it);
      reply.send(std::move(*frame.ok));
    } else {
      fire_ack(std::get<StreamEntry>(it->second), {});
    }
    co_return;
  }
  if (frame.item) {
    rt::Sender<RpcResult<json::Value>> items;
    {
      std::lock_guard lock(shared.mutex);
      auto it = shared.pending.find(id);
      if (it == shared.pending.end()) co_return;
      auto* stream = std::get_if<StreamEntry>(&it->second);
      if (!stream) co_return;
      fire_ack(*stream, {});
      items = stream->items;
    }
    // Waits for the reader: a slow consumer holds up the whole connection.
    if (co_await items.send(std::move(*frame.item))) co_return;
    items.reset();
    if (shared.take(id)) (void)co_await outgoing.send(cancel_text(id));
    co_return;
  }
  if (frame.done) {
    auto entry = shared.take(id);
    if (!entry) co_return;
    if (auto* stream = std::get_if<StreamEntry>(&*entry)) fire_ack(*stream, {});
    // A call entry released without a value ends its call with "connection closed".
  }
}

rt::Awaitable<void> handle_text(ClientShared& shared, rt::Sender<std::string>& outgoing, std::string_view text) {
  while (auto piece = next_frame_text(text)) {
    auto frame = read_server_frame(*piece);
    if (!frame) {
      LOG_WARN(log_target, "rpc: dropping malformed server frame", {"error", frame.error().message()});
      continue;
    }
    co_await handle_frame(shared, outgoing, std::move(*frame));
  }
}

rt::Awaitable<void> run_connection(std::shared_ptr<ClientShared> shared, rt::Sender<std::string> outgoing,
                                   rt::Receiver<std::string> incoming, rt::WatchSender<bool> closed) {
  EndOfConnection end{shared, std::move(closed)};
  while (auto text = co_await incoming.recv()) co_await handle_text(*shared, outgoing, *text);
}

using Reason = std::optional<std::string>;

rt::Awaitable<Reason> read_replies(ws::Socket& socket, ClientShared& shared, rt::Sender<std::string>& outgoing) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return "reading the socket failed: " + message.error().message();
    if (!*message) co_return std::nullopt;
    if ((*message)->text) co_await handle_text(shared, outgoing, (*message)->data);
  }
}

rt::Awaitable<Reason> write_requests(ws::Socket& socket, rt::Receiver<std::string>& outgoing) {
  while (auto text = co_await outgoing.recv()) {
    if (auto r = co_await socket.write(*text, true); !r) co_return "sending to the socket failed: " + r.error().message();
  }
  co_await socket.close();
  co_return std::nullopt;
}

// The connection task of a client that owns its socket: the reader matches
// replies as they arrive and the writer sends the queued requests, side by
// side on this task's strand, with no queue between the socket and the
// pending table.
rt::Awaitable<void> run_socket_connection(std::shared_ptr<ClientShared> shared, std::unique_ptr<ws::Socket> socket,
                                          rt::Sender<std::string> outgoing, rt::Receiver<std::string> to_write,
                                          rt::WatchSender<bool> closed, std::string url) {
  EndOfConnection end{shared, std::move(closed)};
  auto reason = co_await detail::first_of(read_replies(*socket, *shared, outgoing), write_requests(*socket, to_write));
  if (reason) LOG_WARN(log_target, "rpc: lost the connection", {"reason", *reason}, {"url", url});
}

}  // namespace

// ---- CallStream ----

CallStream::CallStream(std::shared_ptr<detail::ClientShared> shared, rt::Sender<std::string> outgoing,
                       std::uint64_t id, rt::Receiver<RpcResult<json::Value>> items)
    : shared_(std::move(shared)), outgoing_(std::move(outgoing)), id_(id), items_(std::move(items)) {}

CallStream::~CallStream() {
  if (shared_->take(id_)) send_cancel(*shared_, outgoing_, id_);
}

rt::Awaitable<StreamStep> CallStream::next() {
  if (ended_) co_return std::nullopt;
  auto step = co_await items_.recv();
  if (!step) {
    ended_ = true;
    co_return std::nullopt;
  }
  if (!*step) {
    ended_ = true;
    co_return std::unexpected(std::move(step->error()));
  }
  co_return std::optional<json::Value>(std::move(**step));
}

// ---- Client ----

Client::Client(std::shared_ptr<detail::ClientShared> shared, rt::Sender<std::string> outgoing,
               rt::WatchReceiver<bool> closed)
    : shared_(std::move(shared)), outgoing_(std::move(outgoing)), closed_(std::move(closed)) {}

std::shared_ptr<Client> Client::start(const rt::Executor& executor, rt::Sender<std::string> outgoing,
                                      rt::Receiver<std::string> incoming) {
  auto shared = std::make_shared<ClientShared>(executor);
  rt::WatchSender<bool> closed(false);
  std::shared_ptr<Client> client(new Client(shared, outgoing, closed.subscribe()));
  client->connection_ = rt::spawn(executor, run_connection(shared, std::move(outgoing), std::move(incoming),
                                                           std::move(closed)));
  return client;
}

std::shared_ptr<Client> Client::start_on_socket(const rt::Executor& executor, std::unique_ptr<ws::Socket> socket,
                                                std::string url) {
  auto shared = std::make_shared<ClientShared>(executor);
  rt::WatchSender<bool> closed(false);
  auto outgoing = rt::channel<std::string>(socket_queue_capacity);
  std::shared_ptr<Client> client(new Client(shared, outgoing.sender, closed.subscribe()));
  client->connection_ =
      rt::spawn(executor, run_socket_connection(shared, std::move(socket), std::move(outgoing.sender),
                                                std::move(outgoing.receiver), std::move(closed), std::move(url)));
  return client;
}

Client::~Client() { connection_.abort(); }

bool Client::is_closed() const {
  auto receiver = closed_;
  return receiver.get();
}

rt::Awaitable<void> Client::closed() const {
  auto receiver = closed_;
  while (!receiver.get()) {
    if (!co_await receiver.next()) co_return;
  }
}

rt::Awaitable<RpcResult<json::Value>> Client::call(std::string method, json::Value params) {
  // Everything the call needs after its first wait is held in this frame.
  auto shared = shared_;
  auto outgoing = outgoing_;
  const auto id = shared->next_id.fetch_add(1);
  auto [reply_tx, reply_rx] = rt::oneshot<RpcResult<json::Value>>();
  {
    std::lock_guard lock(shared->mutex);
    shared->pending.insert_or_assign(id, CallEntry{std::move(reply_tx)});
  }
  // An abandoned call frees its entry and tells the server, so neither side
  // keeps working for a caller that is gone.
  struct Abandon {
    ClientShared& shared;
    rt::Sender<std::string>& outgoing;
    std::uint64_t id;
    bool sent = false;
    bool settled = false;
    ~Abandon() {
      if (settled) return;
      if (shared.take(id) && sent) send_cancel(shared, outgoing, id);
    }
  } abandon{*shared, outgoing, id};
  auto text = write_client_frame(ClientFrame{id, std::move(method), std::move(params), false});
  if (!co_await outgoing.send(std::move(text))) co_return rpc_fail(RpcError::connection_closed());
  abandon.sent = true;
  auto reply = co_await reply_rx.recv();
  abandon.settled = true;
  if (!reply) co_return rpc_fail(RpcError::connection_closed());
  co_return std::move(*reply);
}

rt::Awaitable<RpcResult<std::unique_ptr<CallStream>>> Client::stream(std::string method, json::Value params) {
  auto shared = shared_;
  auto outgoing = outgoing_;
  const auto id = shared->next_id.fetch_add(1);
  auto [items_tx, items_rx] = rt::channel<RpcResult<json::Value>>(stream_queue_capacity);
  {
    std::lock_guard lock(shared->mutex);
    shared->pending.insert_or_assign(id, StreamEntry{std::move(items_tx), std::nullopt});
  }
  auto stream = std::make_unique<CallStream>(shared, outgoing, id, std::move(items_rx));
  auto text = write_client_frame(ClientFrame{id, std::move(method), std::move(params), false});
  if (!co_await outgoing.send(std::move(text))) co_return rpc_fail(RpcError::connection_closed());
  co_return stream;
}

rt::Awaitable<RpcResult<AckedStream>> Client::stream_acked(std::string method, json::Value params) {
  auto shared = shared_;
  auto outgoing = outgoing_;
  const auto id = shared->next_id.fetch_add(1);
  auto [items_tx, items_rx] = rt::channel<RpcResult<json::Value>>(stream_queue_capacity);
  auto [ack_tx, ack_rx] = rt::oneshot<RpcResult<void>>();
  {
    std::lock_guard lock(shared->mutex);
    shared->pending.insert_or_assign(id, StreamEntry{std::move(items_tx), std::move(ack_tx)});
  }
  auto stream = std::make_unique<CallStream>(shared, outgoing, id, std::move(items_rx));
  auto text = write_client_frame(ClientFrame{id, std::move(method), std::move(params), false});
  if (!co_await outgoing.send(std::move(text))) co_return rpc_fail(RpcError::connection_closed());
  co_return AckedStream{std::move(stream), std::move(ack_rx)};
}

rt::Awaitable<RpcResult<std::unique_ptr<CallStream>>> Client::stream_accepted(std::string method,
                                                                            json::Value params) {
  auto acked = co_await stream_acked(std::move(method), std::move(params));
  if (!acked) co_return rpc_fail(std::move(acked.error()));
  auto outcome = co_await acked->ack.recv();
  if (!outcome) co_return rpc_fail(RpcError::connection_closed());
  if (!*outcome) co_return rpc_fail(std::move(outcome->error()));
  co_return std::move(acked->stream);
}

}  // namespace tessarin::rpc
