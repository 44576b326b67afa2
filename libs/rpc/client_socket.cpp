// A client that owns its socket (rpc::connect): the socket is driven by
// completion handlers on a strand of its own, so a call's text starts its
// write as soon as it is queued and a reply completes its call from the
// read handler, with no task woken in between.
#include <deque>

#include <boost/asio/dispatch.hpp>

#include "base/log/log.hpp"
#include "base/runtime/inline_wakes.hpp"
#include "base/runtime/notify.hpp"
#include "rpc/client.hpp"
#include "rpc/detail/call_table.hpp"
#include "rpc/detail/client_shared.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::rpc {

namespace {

constexpr std::string_view log_target = "tessarin_rpc::client";
namespace asio = boost::asio;
using detail::ClientShared;
using Reason = std::optional<std::string>;

// The writer and reader of one socket. Request texts are queued from any
// thread; the socket is touched on strand_ only. Frames leave in queue
// order; senders wait while socket_queue_capacity texts are queued. Shared
// by the client, its streams, the connection task and the socket operations
// in flight, so a completion after the end finds it alive and does nothing.
class SocketWire final : public detail::Outbound,
                         public ws::SocketEvents,
                         public std::enable_shared_from_this<SocketWire> {
public:
  SocketWire(rt::Strand strand, std::unique_ptr<ws::Socket> socket, std::shared_ptr<ClientShared> shared)
      : strand_(std::move(strand)), socket_(std::move(socket)), shared_(std::move(shared)) {}

  rt::TrySend try_send(std::string& text) override {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return rt::TrySend::closed;
      if (queue_.size() >= socket_queue_capacity) return rt::TrySend::full;
      if (!take_or_queue_locked(text)) return rt::TrySend::sent;
    }
    start_writing(std::move(text));
    text.clear();
    return rt::TrySend::sent;
  }

  rt::Awaitable<bool> send(std::string text) override {
    for (;;) {
      bool start = false;
      bool queued = false;
      {
        std::lock_guard lock(mutex_);
        if (finished_) {
          // Passes the end on to the next sender waiting for room.
          room_.notify_one();
          co_return false;
        }
        if (queue_.size() < socket_queue_capacity) {
          start = take_or_queue_locked(text);
          queued = true;
        } else {
          ++waiting_;
        }
      }
      if (start) start_writing(std::move(text));
      if (queued) co_return true;
      struct Leave {
        SocketWire& wire;
        ~Leave() {
          std::lock_guard lock(wire.mutex_);
          --wire.waiting_;
        }
      } leave{*this};
      co_await room_.notified();
    }
  }

  // Reads until the socket closes (nullopt) or a read or write fails (the
  // reason); the connection task's body. However it ends, the socket is
  // shut and nothing more is written.
  rt::Awaitable<Reason> run() {
    struct Finish {
      SocketWire& wire;
      ~Finish() { wire.finish(std::nullopt); }
    } finish_on_exit{*this};
    asio::dispatch(strand_, [self = shared_from_this()] { self->read_next(); });
    co_await done_.notified();
    std::lock_guard lock(mutex_);
    co_return reason_;
  }

  void on_read(Result<std::optional<ws::MessageView>> message) override {
    // The callers whose replies this message holds go on right after it is
    // handled, on this thread, as a coroutine reading the socket itself
    // would; nothing is held by then.
    rt::InlineWakes wake_callers_here;
    if (finished_) return;
    if (!message) return finish("reading the socket failed: " + message.error().message());
    if (!*message) return finish(std::nullopt);
    if ((*message)->text) {
      if (auto rest = detail::handle_text_now(*shared_, *this, (*message)->data)) return handle_rest(std::string(*rest));
    }
    read_next();
  }

  void on_written(Result<void> outcome) override {
    if (finished_) return;
    if (!outcome) return finish("sending to the socket failed: " + outcome.error().message());
    write_next();
  }

  std::shared_ptr<detail::Outbound> share() override { return shared_from_this(); }

private:
  // With the writer idle, marks it busy and leaves `text` to be written
  // first (true: start the writer with it); else queues it behind the
  // texts not written yet (moved from). Texts queued by others meanwhile
  // wait for the writer to finish this one, so the order holds.
  bool take_or_queue_locked(std::string& text) {
    if (!writing_) {
      writing_ = true;
      return true;
    }
    queue_.push_back(std::move(text));
    text.clear();
    return false;
  }

  // Dispatched (the strand runs it here and now when it is idle and this
  // thread runs the context): on a worker thread the write starts inside
  // the strand before the sender waits for its reply; no other worker is
  // woken for it. Only the socket's initiation runs inline (its completions
  // are queued), so this is safe from a coroutine.
  void start_writing(std::string text) {
    strand_.execute([self = shared_from_this(), text = std::move(text)]() mutable {
      auto* wire = self.get();
      if (wire->finished_) return;
      wire->in_flight_ = std::move(text);
      wire->socket_->start_write(wire->strand_, wire->in_flight_, true, std::move(self));
    });
  }

  void write_next() {
    bool room = false;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      in_flight_ = std::move(queue_.front());
      queue_.pop_front();
      room = waiting_ > 0;
    }
    if (room) room_.notify_one();
    socket_->start_write(strand_, in_flight_, true, shared_from_this());
  }

  void read_next() {
    if (!finished_) socket_->start_read(strand_, shared_from_this());
  }

  // The frames from one that may wait for a stream's reader on are handled
  // by a task, and reading resumes once it is done: a slow stream consumer
  // holds up the whole connection.
  void handle_rest(std::string rest) {
    auto task = rt::spawn(strand_, [self = shared_from_this(), rest = std::move(rest)]() -> rt::Awaitable<void> {
      co_await detail::handle_text(*self->shared_, self, rest);
      asio::dispatch(self->strand_, [self] { self->read_next(); });
    });
    std::lock_guard lock(mutex_);
    if (finished_) task.abort();
    else slow_ = std::move(task);
  }

  // On the strand, or elsewhere when the connection task is dropped or
  // aborted.
  void finish(Reason reason) {
    rt::JoinHandle<void> slow;
    std::deque<std::string> dropped;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      reason_ = std::move(reason);
      dropped.swap(queue_);
      slow = std::move(slow_);
    }
    room_.notify_one();
    slow.abort();
    // Cuts short the socket operations in flight; their handlers find the
    // connection finished.
    if (strand_.running_in_this_thread()) socket_->shut();
    else asio::dispatch(strand_, [self = shared_from_this()] { self->socket_->shut(); });
    done_.notify_one();
  }

  const rt::Strand strand_;
  const std::unique_ptr<ws::Socket> socket_;
  const std::shared_ptr<ClientShared> shared_;
  std::string in_flight_;  // the text being written; strand only

  std::mutex mutex_;
  std::deque<std::string> queue_;  // under mutex_
  bool writing_ = false;           // under mutex_: the strand is writing or about to
  std::size_t waiting_ = 0;        // under mutex_: senders waiting for room
  std::atomic<bool> finished_{false};  // written under mutex_
  Reason reason_;                  // under mutex_
  rt::JoinHandle<void> slow_;      // under mutex_
  rt::Notify room_;
  rt::Notify done_;
};

rt::Awaitable<void> run_socket_connection(std::shared_ptr<ClientShared> shared, std::shared_ptr<SocketWire> wire,
                                          rt::WatchSender<bool> closed, std::string url) {
  detail::EndRequestsOnExit end{*shared, std::move(closed)};
  auto reason = co_await wire->run();
  if (reason) LOG_WARN(log_target, "rpc: lost the connection", {"reason", *reason}, {"url", url});
}

}  // namespace

std::shared_ptr<Client> Client::start_on_socket(const rt::Executor& executor, std::unique_ptr<ws::Socket> socket,
                                                std::string url) {
  auto shared = std::make_shared<ClientShared>(executor);
  rt::WatchSender<bool> closed(false);
  auto wire = std::make_shared<SocketWire>(rt::new_strand(executor), std::move(socket), shared);
  std::shared_ptr<Client> client(new Client(shared, wire, closed.subscribe()));
  client->connection_ = rt::spawn(executor, run_socket_connection(shared, wire, std::move(closed), std::move(url)));
  return client;
}

}  // namespace tessarin::rpc
