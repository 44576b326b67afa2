// One local connection after its upgrade. Reading, frame dispatch, the
// calls and the writing all happen on the connection task's strand, and the
// socket is driven by completion handlers rather than by coroutines of their
// own, so that a call can be started from the read handler and run at once
// up to its first wait, and its reply can start the write at once when no
// write is in progress: a trivial call costs no hand-off between tasks.
//
// Frames queued behind a write in progress go out in queue order. While
// connection_queue_capacity frames are queued, calls wait for room and the
// socket is not read (the connection is held back): a client that sends
// calls and never takes the answers stops being read instead of starting
// ever more calls. Calls waiting for room go before new frames. A stream's
// item is taken from its source only once the item before it is being
// written, so a slow client gets a watch's latest value when it catches up
// rather than every stale one, and the next item is made while the one
// before it is on the wire.
#include "rpc/detail/local_connection.hpp"

#include <deque>
#include <vector>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime/notify.hpp"
#include "base/runtime/strand.hpp"
#include "rpc/detail/call_table.hpp"
#include "rpc/frames.hpp"

namespace tessarin::rpc::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Reason = std::optional<std::string>;

constexpr std::size_t read_step = 64 * 1024;

using ws::detail::StrandRef;

// Strand-only, except when a stopping runtime drops it. The object is shared
// by the task that runs it, the pending socket operations and the calls (as
// their sink), so a completion arriving after the end finds it alive and
// does nothing.
class LocalConnection final : public ReplySink, public std::enable_shared_from_this<LocalConnection> {
public:
  LocalConnection(rt::Strand strand, LocalWebSocket ws, std::shared_ptr<RpcHandler> handler,
                  std::shared_ptr<RpcServerCounts> counts)
      : strand_(strand), ws_(std::move(ws)), handler_(std::move(handler)), counts_(std::move(counts)),
        calls_(strand, true) {}

  rt::Awaitable<Reason> run(const rt::Clock& clock) {
    ++counts_->connections;
    struct Finish {
      LocalConnection& connection;
      ~Finish() {
        connection.finish(std::nullopt);
        --connection.counts_->connections;
      }
    } finish_on_exit{*this};
    // A pong answers the idle probe's ping.
    ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
      if (kind == beast::websocket::frame_type::pong) heard_ = true;
    });
    start_read(self());
    // Every idle_probe: a connection heard from goes on; a quiet one is
    // pinged; one still quiet after its ping is closed.
    bool pinged = false;
    while (!finished_) {
      if (co_await rt::with_timeout(clock, idle_probe, done_.notified())) break;
      if (finished_) break;
      if (std::exchange(heard_, false)) {
        pinged = false;
      } else if (!pinged) {
        pinged = true;
        ping();
      } else {
        // Through the strand's queue: ending stops the calls, which must
        // not resume inside this coroutine.
        asio::post(strand_, [self = shared_from_this()] {
          self->finish("reading the socket failed: no answer to a ping within " +
                       std::to_string(idle_probe.count()) + " s");
        });
      }
    }
    co_return reason_;
  }

  rt::Awaitable<bool> send(std::string text) override { return send_from(std::move(text), 0); }

  bool try_send(std::string& text) override {
    if (finished_ || queue_.size() >= connection_queue_capacity) return false;
    push(std::move(text), 0);
    return true;
  }

  // The prepared buffer is queued as it is, the frame starting inside it.
  rt::Awaitable<bool> send_prepared(std::uint64_t id, PreparedOk reply) override {
    const std::size_t start = reply.finish_frame(id);
    return send_from(std::move(reply.text()), start);
  }

  rt::Awaitable<bool> send_item(std::string text) override { return send_item_from(std::move(text), 0); }

  rt::Awaitable<bool> send_prepared_item(std::uint64_t id, PreparedOk item) override {
    const std::size_t start = item.finish_frame(id);
    return send_item_from(std::move(item.text()), start);
  }

private:
  // The connection's hold on itself that its socket handlers pass along:
  // a completion hands its reference on to the next operation instead of
  // taking a new one (each an atomic operation), and as the sink the calls
  // copy it is passed without a conversion.
  using Self = std::shared_ptr<ReplySink>;
  Self self() { return shared_from_this(); }

  // A socket operation's completion handler: `Fn` run on the connection's
  // strand, marked as a continuation like ws::detail::OnStrand. It names the
  // strand through the connection it holds (see StrandRef) instead of
  // holding a copy of its own, and hands its hold on to `Fn`.
  template <void (LocalConnection::*Fn)(Self, boost::system::error_code, std::size_t)>
  struct Then {
    using executor_type = StrandRef;
    Self self;
    LocalConnection& connection() const noexcept { return static_cast<LocalConnection&>(*self); }
    executor_type get_executor() const noexcept { return StrandRef(connection().strand_); }
    void operator()(boost::system::error_code ec, std::size_t n) {
      LocalConnection& c = connection();
      (c.*Fn)(std::move(self), ec, n);
    }
    friend bool asio_handler_is_continuation(Then*) { return true; }
  };

  // Queues the text from byte `start` on, waiting for room.
  rt::Awaitable<bool> send_from(std::string text, std::size_t start) {
    while (!finished_ && queue_.size() >= connection_queue_capacity) {
      ++waiting_;
      struct Leave {
        LocalConnection& connection;
        ~Leave() {
          --connection.waiting_;
          // A waiter that leaves without taking the room (cut short) must
          // not leave the reading held back.
          if (connection.held_ && connection.waiting_ == 0)
            asio::post(connection.strand_, [self = connection.self()]() mutable {
              static_cast<LocalConnection&>(*self).resume_reading(self);
            });
        }
      } leave{*this};
      co_await room_.notified();
    }
    if (finished_) co_return false;
    push(std::move(text), start);
    co_return true;
  }

  // Queues an item like send_from, then waits until it is being written.
  rt::Awaitable<bool> send_item_from(std::string text, std::size_t start) {
    if (!co_await send_from(std::move(text), start)) co_return false;
    if (queue_.size() <= 1) co_return true;
    rt::Notify on_wire;
    item_waits_.push_back(ItemWait{written_frames_ + queue_.size() - 1, &on_wire});
    // A call stopped while it waits leaves the list.
    struct Leave {
      LocalConnection& connection;
      rt::Notify& on_wire;
      ~Leave() { std::erase_if(connection.item_waits_, [&](const ItemWait& w) { return w.on_wire == &on_wire; }); }
    } leave{*this, on_wire};
    co_await on_wire.notified();
    co_return !finished_;
  }

  // Wakes the items being written by now (all of them once the connection
  // ended).
  void wake_items_on_wire() {
    std::erase_if(item_waits_, [&](const ItemWait& w) {
      if (!finished_ && w.at > written_frames_) return false;
      w.on_wire->notify_one();
      return true;
    });
  }

  // Reads the next message piece by piece into read_buffer_. Beast's own
  // whole-message read asks the socket for a frame's first 1536 bytes at a
  // time, so a large frame took dozens of system calls; reading into room
  // of read_step bytes takes the rest of a frame in one. The message size
  // limit is the stream's, checked on each frame header.
  void start_read(Self self) {
    ws_.async_read_some(read_buffer_.prepare(read_step), Then<&LocalConnection::on_read>{std::move(self)});
  }

  void on_read(Self self, boost::system::error_code ec, std::size_t n) {
    if (finished_) return;
    if (ec == beast::websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
      return finish(std::nullopt);
    if (ec) return finish("reading the socket failed: " + ec.message());
    read_buffer_.commit(n);
    if (!ws_.is_message_done()) {
      heard_ = true;
      return start_read(std::move(self));
    }
    heard_ = true;
    if (ws_.got_text()) {
      const auto data = read_buffer_.cdata();
      unserved_ = std::string_view(static_cast<const char*>(data.data()), data.size());
    }
    serve_unserved(self);
  }

  // Serves the frames of the message read last while the reply queue has
  // room, then reads the next message. With the queue full, the rest waits
  // (and nothing more is read) until the client takes replies.
  void serve_unserved(Self& self) {
    while (!finished_) {
      if (queue_.size() >= connection_queue_capacity) return hold_back();
      auto piece = next_frame_text(unserved_);
      if (!piece) {
        read_buffer_.clear();
        return start_read(std::move(self));
      }
      // Text messages only, whose UTF-8 the stream checked as they came in.
      if (auto refusal = serve_frame_text(*piece, json::Utf8::checked, calls_, handler_, self))
        push(std::move(*refusal), 0);
    }
  }

  void hold_back() {
    if (held_) return;
    held_ = true;
    ++counts_->held_back;
  }

  // From completion handlers only: serving frames starts calls inline.
  void resume_reading(Self& self) {
    if (!held_ || finished_ || waiting_ > 0 || queue_.size() >= connection_queue_capacity) return;
    held_ = false;
    --counts_->held_back;
    serve_unserved(self);
  }

  void push(std::string text, std::size_t start) {
    queue_.push_back(Outgoing{std::move(text), start});
    if (!writing_) start_write(self());
  }

  // Writes queue_.front(): up to fragment_bytes as one frame, longer texts
  // as fragments of fragment_bytes.
  void start_write(Self self) {
    writing_ = true;
    written_ = 0;
    ws_.text(true);
    write_next_piece(std::move(self));
  }

  void write_next_piece(Self self) {
    const std::string_view text = queue_.front().frame();
    Then<&LocalConnection::on_written> done{std::move(self)};
    if (text.size() <= ws::fragment_bytes) return ws_.async_write(asio::buffer(text), std::move(done));
    const std::size_t len = std::min(ws::fragment_bytes, text.size() - written_);
    const bool fin = written_ + len == text.size();
    ws_.async_write_some(fin, asio::buffer(text.data() + written_, len), std::move(done));
  }

  void on_written(Self self, boost::system::error_code ec, std::size_t n) {
    if (finished_) return;
    if (ec) return finish("sending to the socket failed: " + ec.message());
    heard_ = true;
    const std::string_view text = queue_.front().frame();
    if (text.size() > ws::fragment_bytes) {
      written_ += n;
      if (written_ < text.size()) return write_next_piece(std::move(self));
    }
    queue_.pop_front();
    ++written_frames_;
    if (!item_waits_.empty()) wake_items_on_wire();
    // Only a registered waiter counts: a permit stored for nobody would
    // cost a lock per write and wake the next waiter for nothing.
    if (waiting_ > 0) room_.notify_one();
    if (queue_.empty()) writing_ = false;
    else start_write(self);
    resume_reading(self);
  }

  void ping() {
    if (ping_in_flight_ || finished_) return;
    ping_in_flight_ = true;
    ws_.async_ping({}, ws::detail::on_strand(strand_, [self = shared_from_this()](boost::system::error_code) {
                     self->ping_in_flight_ = false;
                   }));
  }

  void finish(Reason reason) {
    if (finished_) return;
    finished_ = true;
    reason_ = std::move(reason);
    if (std::exchange(held_, false)) --counts_->held_back;
    calls_.stop_all();
    // Cuts short the socket operations in progress; their handlers find the
    // connection finished. Not when a stopping runtime drops the task: its
    // socket service may be gone already.
    if (strand_.running_in_this_thread()) {
      boost::system::error_code ignored;
      ws_.next_layer().next_layer().cancel(ignored);
    }
    // Senders waiting for room or for their item's write find the
    // connection finished.
    room_.notify_one();
    wake_items_on_wire();
    done_.notify_one();
  }

  const rt::Strand strand_;
  LocalWebSocket ws_;
  std::shared_ptr<RpcHandler> handler_;
  std::shared_ptr<RpcServerCounts> counts_;
  CallTable calls_;
  beast::flat_buffer read_buffer_;
  std::string_view unserved_;      // frames of read_buffer_ not served yet
  // A frame text waiting to be written: `text` from byte `start` on.
  struct Outgoing {
    std::string text;
    std::size_t start = 0;
    std::string_view frame() const { return std::string_view(text).substr(start); }
  };
  std::deque<Outgoing> queue_;  // the front one is being written while writing_
  bool writing_ = false;
  std::size_t written_ = 0;  // bytes of the front text already sent, when fragmented
  std::uint64_t written_frames_ = 0;  // frames written since the start
  // A stream's item waiting for its write to start: the count of written
  // frames that puts it at the front.
  struct ItemWait {
    std::uint64_t at;
    rt::Notify* on_wire;
  };
  std::vector<ItemWait> item_waits_;
  std::size_t waiting_ = 0;  // calls waiting for room in queue_
  bool held_ = false;        // reading waits for room in queue_
  bool heard_ = false;       // traffic since the last idle probe
  bool ping_in_flight_ = false;
  bool finished_ = false;
  Reason reason_;
  rt::Notify done_;
  rt::Notify room_;
};

}  // namespace

rt::Awaitable<std::optional<std::string>> serve_local_socket(LocalWebSocket ws, std::shared_ptr<RpcHandler> handler,
                                                             const rt::Clock& clock,
                                                             std::shared_ptr<RpcServerCounts> counts) {
  const auto strand = rt::strand_of(co_await asio::this_coro::executor);
  auto connection = std::make_shared<LocalConnection>(strand, std::move(ws), std::move(handler), std::move(counts));
  co_return co_await connection->run(clock);
}

}  // namespace tessarin::rpc::detail
