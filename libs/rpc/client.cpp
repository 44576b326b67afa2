/*
 * Runs the client end of an RPC connection on which many calls and streams share one text channel.
 * A request enters itself in the pending table under a fresh id and then sends its frame; the
 * connection task reads the server's texts, finds the entry by id and hands the result to the
 * waiting call or the stream's queue. Whoever removes an entry from the mutex-guarded table
 * finishes that request, so late frames find nothing and are dropped. Texts are handled either by
 * waiting for a slow stream reader (handle_text) or by stopping short of that wait
 * (handle_text_now).
 */
#include "rpc/client.hpp"

#include <mutex>
#include <variant>

#include "base/log/log.hpp"
#include "rpc/detail/client_shared.hpp"
#include "rpc/frames.hpp"

namespace tessarin::rpc {

namespace detail {

void ClientShared::fail_all() {
  EntryTable entries;
  {
    std::lock_guard lock(mutex);
    // Swapping empties the table in one step, so the replies below are sent without the lock. A
    // stream already acknowledged is sent nothing; its sender is destroyed with the local table.
    entries.swap(pending);
  }
  for (auto& [id, entry] : entries) {
    if (auto* call = std::get_if<CallEntry>(&entry)) {
      call->reply.send(rpc_fail(RpcError::connection_closed()));
    } else if (auto& stream = std::get<StreamEntry>(entry); stream.ack) {
      stream.ack->send(rpc_fail(RpcError::connection_closed()));
    }
  }
}

namespace {

constexpr std::string_view log_target = "tessarin_rpc::client";

std::string cancel_text(std::uint64_t id) { return write_client_frame(ClientFrame{id, std::nullopt, {}, true, std::nullopt}); }

// Resetting the ack makes later calls do nothing, and an empty ack is also how handle_err_now
// recognises an open stream.
void fire_ack(StreamEntry& stream, RpcResult<void> outcome) {
  if (!stream.ack) return;
  stream.ack->send(std::move(outcome));
  stream.ack.reset();
}

void handle_ok(ClientShared& shared, std::uint64_t id, json::Value value) {
  std::lock_guard lock(shared.mutex);
  auto it = shared.pending.find(id);
  if (it == shared.pending.end()) return;
  if (auto* call = std::get_if<CallEntry>(&it->second)) {
    // The reply is moved out first because erasing the entry would destroy it. A stream's entry
    // stays in the table instead, since its items are still to come.
    auto reply = std::move(call->reply);
    shared.pending.erase(it);
    reply.send(std::move(value));
  } else {
    fire_ack(std::get<StreamEntry>(it->second), {});
  }
}

void handle_done(ClientShared& shared, std::uint64_t id) {
  auto entry = shared.take(id);
  if (!entry) return;
  // A stream that finishes before any ok or item counts as accepted.
  if (auto* stream = std::get_if<StreamEntry>(&*entry)) fire_ack(*stream, {});
  // A call entry released without a value ends its call with "connection closed".
}

// An err frame for a call or a stream not yet acknowledged; false (nothing
// done) for an open stream, whose items end with the error.
bool handle_err_now(ClientShared& shared, std::uint64_t id, const std::string& text) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(shared.mutex);
    auto it = shared.pending.find(id);
    // An unknown id counts as handled: the request was abandoned or has already ended.
    if (it == shared.pending.end()) return true;
    if (auto* stream = std::get_if<StreamEntry>(&it->second); stream && !stream->ack) return false;
    // Lookup, test and removal share one lock, so no other thread can finish the request in
    // between. The error is delivered after the lock is released.
    entry.emplace(std::move(it->second));
    shared.pending.erase(it);
  }
  auto error = RpcError::from_display(text);
  if (auto* call = std::get_if<CallEntry>(&*entry)) call->reply.send(rpc_fail(std::move(error)));
  else fire_ack(std::get<StreamEntry>(*entry), rpc_fail(std::move(error)));
  return true;
}

rt::Awaitable<void> handle_frame(ClientShared& shared, const std::shared_ptr<Outbound>& outgoing, ServerFrame frame) {
  const auto id = frame.id;
  // A frame is treated as the first kind it matches, in the order err, ok, item, done; further
  // fields are ignored.
  if (frame.err) {
    if (handle_err_now(shared, id, *frame.err)) co_return;
    // May come back empty, as the stream can be dropped after handle_err_now released the lock. If
    // an entry is there, it is a stream: handle_err_now returns false for nothing else.
    auto entry = shared.take(id);
    LOG_DEBUG(log_target, "rpc: stream ended with error", {"id", id}, {"error", *frame.err});
    // A stream that failed ends with its error, after the items before it.
    if (entry) {
      auto& stream = std::get<StreamEntry>(*entry);
      // Counted before the send, so that the reader's decrement in CallStream::next cannot come
      // first and wrap the unsigned count below zero.
      stream.queued->fetch_add(1);
      (void)co_await stream.items.send(rpc_fail(RpcError::from_display(*frame.err)));
    }
    co_return;
  }
  if (frame.ok) co_return handle_ok(shared, id, std::move(*frame.ok));
  if (frame.item) {
    rt::Sender<RpcResult<json::Value>> items;
    {
      std::lock_guard lock(shared.mutex);
      auto it = shared.pending.find(id);
      if (it == shared.pending.end()) co_return;
      auto* stream = std::get_if<StreamEntry>(&it->second);
      if (!stream) co_return;
      // An item that arrives before any ok frame also proves that the server accepted the stream.
      fire_ack(*stream, {});
      // The sender is copied so that the wait for the reader happens after the lock is released;
      // holding the mutex across it would block every other request.
      items = stream->items;
      stream->queued->fetch_add(1);
    }
    // Waits for the reader: a slow consumer holds up the whole connection.
    if (co_await items.send(std::move(*frame.item))) co_return;
    items.reset();
    // The dropped CallStream tries to take the same entry, and only the side that gets it sends
    // the cancel. That keeps it to one cancel per stream.
    if (shared.take(id)) (void)co_await outgoing->send(cancel_text(id));
    co_return;
  }
  if (frame.done) handle_done(shared, id);
}

// Handles `frame` unless that would wait for a stream's reader: false then,
// with nothing done.
bool handle_frame_now(ClientShared& shared, Outbound& outgoing, ServerFrame& frame) {
  const auto id = frame.id;
  if (frame.err) {
    if (handle_err_now(shared, id, *frame.err)) return true;
    std::optional<Entry> entry;
    {
      std::lock_guard lock(shared.mutex);
      auto it = shared.pending.find(id);
      if (it == shared.pending.end()) return true;
      // Tested before the entry is removed, so that a false return leaves the stream in place and
      // the same frame can be handled again later.
      if (std::get<StreamEntry>(it->second).queued->load() >= stream_queue_capacity) return false;
      entry.emplace(std::move(it->second));
      shared.pending.erase(it);
    }
    LOG_DEBUG(log_target, "rpc: stream ended with error", {"id", id}, {"error", *frame.err});
    auto& stream = std::get<StreamEntry>(*entry);
    stream.queued->fetch_add(1);
    (void)stream.items.try_send(rpc_fail(RpcError::from_display(*frame.err)));
    return true;
  }
  if (frame.ok) {
    handle_ok(shared, id, std::move(*frame.ok));
    return true;
  }
  if (frame.item) {
    rt::Sender<RpcResult<json::Value>> items;
    {
      std::lock_guard lock(shared.mutex);
      auto it = shared.pending.find(id);
      if (it == shared.pending.end()) return true;
      auto* stream = std::get_if<StreamEntry>(&it->second);
      if (!stream) return true;
      // Must precede the ack and the count, as false promises that nothing was done. The reader
      // lowers the count only after it has received an item, so the count may run high for a
      // moment but does not miss an item still queued.
      if (stream->queued->load() >= stream_queue_capacity) return false;
      fire_ack(*stream, {});
      items = stream->items;
      stream->queued->fetch_add(1);
    }
    if (items.try_send(std::move(*frame.item)) == rt::TrySend::sent) return true;
    // The reader is gone.
    items.reset();
    if (shared.take(id)) send_cancel(shared, outgoing, id);
    return true;
  }
  if (frame.done) handle_done(shared, id);
  return true;
}

}  // namespace

// Never waits, so destructors can call it. When the queue is full, a spawned task takes over the
// text with its own share of the outbound, which therefore outlives the caller; when the
// connection is closed, the cancel is simply dropped.
void send_cancel(const ClientShared& shared, Outbound& outgoing, std::uint64_t id) {
  auto text = cancel_text(id);
  if (outgoing.try_send(text) != rt::TrySend::full) return;
  (void)rt::spawn(shared.executor, [out = outgoing.share(), text = std::move(text)]() mutable -> rt::Awaitable<void> {
    (void)co_await out->send(std::move(text));
  });
}

rt::Awaitable<void> handle_text(ClientShared& shared, const std::shared_ptr<Outbound>& outgoing,
                                std::string_view text) {
  // next_frame_text moves `text` past the piece it returns, so a malformed frame costs only itself
  // and the loop goes on with the next one.
  while (auto piece = next_frame_text(text)) {
    auto frame = read_server_frame(*piece);
    if (!frame) {
      LOG_WARN(log_target, "rpc: dropping malformed server frame", {"error", frame.error().message()});
      continue;
    }
    co_await handle_frame(shared, outgoing, std::move(*frame));
  }
}

// Returns nullopt when the whole text is handled, otherwise the rest starting with the frame that
// would have to wait. With frames A, B and C, where B's stream is full, A is done and the result
// begins at B, so passing it to handle_text repeats nothing.
std::optional<std::string_view> handle_text_now(ClientShared& shared, Outbound& outgoing, std::string_view text) {
  for (;;) {
    // Kept because next_frame_text is about to step over the frame that may have to be handed
    // back.
    const auto before = text;
    auto piece = next_frame_text(text);
    if (!piece) return std::nullopt;
    auto frame = read_server_frame(*piece);
    if (!frame) {
      LOG_WARN(log_target, "rpc: dropping malformed server frame", {"error", frame.error().message()});
      continue;
    }
    if (!handle_frame_now(shared, outgoing, *frame)) return before;
  }
}

}  // namespace detail

namespace {

using detail::CallEntry;
using detail::ClientShared;
using detail::Outbound;
using detail::StreamEntry;

// Request texts towards a transport task.
class QueueOutbound final : public Outbound, public std::enable_shared_from_this<QueueOutbound> {
public:
  explicit QueueOutbound(rt::Sender<std::string> sender) : sender_(std::move(sender)) {}

  rt::TrySend try_send(std::string& text) override {
    const auto outcome = sender_.try_send(text);
    // An empty text tells the caller that it was taken; otherwise it stays for a later send.
    if (outcome == rt::TrySend::sent) text.clear();
    return outcome;
  }

  rt::Awaitable<bool> send(std::string text) override {
    co_return static_cast<bool>(co_await sender_.send(std::move(text)));
  }

  // Works only while a shared_ptr owns the object, as the one made in Client::start does.
  std::shared_ptr<Outbound> share() override { return shared_from_this(); }

private:
  rt::Sender<std::string> sender_;
};

rt::Awaitable<void> run_connection(std::shared_ptr<ClientShared> shared, std::shared_ptr<Outbound> outgoing,
                                   rt::Receiver<std::string> incoming, rt::WatchSender<bool> closed) {
  // Being a local, it runs its cleanup when the incoming channel ends and also when the coroutine
  // is destroyed early. Frames are handled strictly one after another, since each text is awaited
  // before the next is read.
  detail::EndRequestsOnExit end{*shared, std::move(closed)};
  while (auto text = co_await incoming.recv()) co_await detail::handle_text(*shared, outgoing, *text);
}

// Queues `text`, waiting for room when the queue is full; false when the
// connection is gone.
rt::Awaitable<bool> send_text(Outbound& outgoing, std::string text) {
  // Tries without waiting first; only a full queue leads to the suspending send. `outgoing` is
  // held by reference, so the caller must keep it alive until this finishes.
  switch (outgoing.try_send(text)) {
    case rt::TrySend::sent:
      co_return true;
    case rt::TrySend::closed:
      co_return false;
    case rt::TrySend::full:
      break;
  }
  co_return co_await outgoing.send(std::move(text));
}

}  // namespace

// ---- CallStream ----

CallStream::CallStream(std::shared_ptr<detail::ClientShared> shared, std::shared_ptr<detail::Outbound> outgoing,
                       std::uint64_t id, rt::Receiver<RpcResult<json::Value>> items,
                       std::shared_ptr<std::atomic<std::size_t>> queued)
    : shared_(std::move(shared)),
      outgoing_(std::move(outgoing)),
      id_(id),
      items_(std::move(items)),
      queued_(std::move(queued)) {}

CallStream::~CallStream() {
  // The entry is still there only if the server has not ended the stream and the connection has
  // not failed it, so a finished stream sends no cancel. The stream holds its own pointers and may
  // outlive the Client.
  if (shared_->take(id_)) detail::send_cancel(*shared_, *outgoing_, id_);
}

rt::Awaitable<StreamStep> CallStream::next() {
  if (ended_) co_return std::nullopt;
  auto step = co_await items_.recv();
  // Pairs with the increment made before each send, errors included, and so frees a place for
  // handle_frame_now.
  if (step) queued_->fetch_sub(1);
  if (!step) {
    ended_ = true;
    co_return std::nullopt;
  }
  if (!*step) {
    // An error is reported once; later calls return nullopt without touching the channel.
    ended_ = true;
    co_return std::unexpected(std::move(step->error()));
  }
  co_return std::optional<json::Value>(std::move(**step));
}

// ---- Client ----

Client::Client(std::shared_ptr<detail::ClientShared> shared, std::shared_ptr<detail::Outbound> outgoing,
               rt::WatchReceiver<bool> closed)
    : shared_(std::move(shared)), outgoing_(std::move(outgoing)), closed_(std::move(closed)) {}

std::shared_ptr<Client> Client::start(const rt::Executor& executor, rt::Sender<std::string> outgoing,
                                      rt::Receiver<std::string> incoming) {
  auto shared = std::make_shared<ClientShared>(executor);
  rt::WatchSender<bool> closed(false);
  auto queue = std::make_shared<QueueOutbound>(std::move(outgoing));
  std::shared_ptr<Client> client(new Client(shared, queue, closed.subscribe()));
  // The task holds the shared state and the queue but not the Client, so it does not keep the
  // Client alive, and ~Client can abort it.
  client->connection_ = rt::spawn(executor, run_connection(shared, std::move(queue), std::move(incoming),
                                                           std::move(closed)));
  return client;
}

Client::~Client() { connection_.abort(); }

bool Client::is_closed() const {
  auto receiver = closed_;
  return receiver.get();
}

rt::Awaitable<void> Client::closed() const {
  // The loop uses only this copy, so after it is made the wait no longer touches the Client.
  auto receiver = closed_;
  while (!receiver.get()) {
    // A false here means no further value will come, so waiting ends as well.
    if (!co_await receiver.next()) co_return;
  }
}

rt::Awaitable<RpcResult<json::Value>> Client::call(std::string method, json::Value params,
                                                   std::optional<std::string> resend_key) {
  // Everything the call needs after its first wait is held in this frame.
  auto shared = shared_;
  auto outgoing = outgoing_;
  const auto id = shared->next_id.fetch_add(1);
  auto [reply_tx, reply_rx] = rt::oneshot<RpcResult<json::Value>>();
  {
    std::lock_guard lock(shared->mutex);
    // Registered before the request is sent, because the reply may be handled on another thread
    // before this coroutine resumes.
    shared->pending.insert_or_assign(id, CallEntry{std::move(reply_tx)});
  }
  // An abandoned call frees its entry and tells the server, so neither side
  // keeps working for a caller that is gone.
  struct Abandon {
    ClientShared& shared;
    const std::shared_ptr<Outbound>& outgoing;
    std::uint64_t id;
    // `sent` says the server may know the id and needs a cancel; `settled` says the outcome has
    // arrived and there is nothing left to undo.
    bool sent = false;
    bool settled = false;
    ~Abandon() {
      if (settled) return;
      // The order matters: take runs first, so the entry is removed even when the request never
      // went out, and only the cancel depends on `sent`.
      if (shared.take(id) && sent) detail::send_cancel(shared, *outgoing, id);
    }
  } abandon{*shared, outgoing, id};
  auto text = write_call_frame(id, method, params, resend_key);
  // The direct try spares the common case a nested coroutine; send_text is entered only when the
  // queue did not accept the text.
  if (outgoing->try_send(text) != rt::TrySend::sent && !co_await send_text(*outgoing, std::move(text)))
    co_return rpc_fail(RpcError::connection_closed());
  abandon.sent = true;
  auto reply = co_await reply_rx.recv();
  // Whoever ended the wait has already removed the entry, so the guard has nothing to clean up.
  abandon.settled = true;
  // No value means the call's entry was released without a reply, as handle_done does.
  if (!reply) co_return rpc_fail(RpcError::connection_closed());
  co_return std::move(*reply);
}

rt::Awaitable<RpcResult<std::unique_ptr<CallStream>>> Client::stream(std::string method, json::Value params) {
  auto shared = shared_;
  auto outgoing = outgoing_;
  const auto id = shared->next_id.fetch_add(1);
  auto [items_tx, items_rx] = rt::channel<RpcResult<json::Value>>(stream_queue_capacity);
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  {
    std::lock_guard lock(shared->mutex);
    // Without an ack the entry counts as open from the start: an ok frame changes nothing, and a
    // refusal arrives through next() as the stream's error.
    shared->pending.insert_or_assign(id, StreamEntry{std::move(items_tx), std::nullopt, queued});
  }
  // Built before the send so that its destructor removes the entry if the send fails or the
  // coroutine is dropped while waiting.
  auto stream = std::make_unique<CallStream>(shared, outgoing, id, std::move(items_rx), std::move(queued));
  if (!co_await send_text(*outgoing, write_call_frame(id, method, params)))
    co_return rpc_fail(RpcError::connection_closed());
  co_return stream;
}

rt::Awaitable<RpcResult<AckedStream>> Client::stream_acked(std::string method, json::Value params) {
  auto shared = shared_;
  auto outgoing = outgoing_;
  const auto id = shared->next_id.fetch_add(1);
  auto [items_tx, items_rx] = rt::channel<RpcResult<json::Value>>(stream_queue_capacity);
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto [ack_tx, ack_rx] = rt::oneshot<RpcResult<void>>();
  {
    std::lock_guard lock(shared->mutex);
    // While the ack is pending, an err frame goes to it and removes the entry; after the first ok
    // or item, an err travels through the items instead.
    shared->pending.insert_or_assign(id, StreamEntry{std::move(items_tx), std::move(ack_tx), queued});
  }
  auto stream = std::make_unique<CallStream>(shared, outgoing, id, std::move(items_rx), std::move(queued));
  if (!co_await send_text(*outgoing, write_call_frame(id, method, params)))
    co_return rpc_fail(RpcError::connection_closed());
  // Returned as soon as the request is queued, before the server has answered; the caller awaits
  // `ack` itself.
  co_return AckedStream{std::move(stream), std::move(ack_rx)};
}

rt::Awaitable<RpcResult<std::unique_ptr<CallStream>>> Client::stream_accepted(std::string method,
                                                                            json::Value params) {
  auto acked = co_await stream_acked(std::move(method), std::move(params));
  if (!acked) co_return rpc_fail(std::move(acked.error()));
  // The stream lives in this frame during the wait, so abandoning the coroutine destroys it, which
  // removes the entry and sends a cancel.
  auto outcome = co_await acked->ack.recv();
  if (!outcome) co_return rpc_fail(RpcError::connection_closed());
  // The err frame that brought this refusal already removed the entry, so dropping the stream here
  // sends no cancel.
  if (!*outcome) co_return rpc_fail(std::move(outcome->error()));
  co_return std::move(acked->stream);
}

}  // namespace tessarin::rpc
