// The stream layer under the fake service's WebSockets: what is written
// while a batch is open is held back and leaves in one write once the batch
// closes. A pull of thousands of rows then goes out in a few large sends,
// as a server that buffers its frames sends them, instead of one send() per
// frame, which made the fake rather than the client set the pace of every
// catch-up.
//
// Every write is taken whole at once and completes without waiting for the
// socket (the synchronous writes too, which is how the fake frames its own
// messages); what is held leaves behind everything written before it, so
// Beast's own frames (pongs, the close reply) keep their order among the
// fake's. The close handshake's teardown waits until everything written went
// out. A failed send fails every later write with its error.
//
// Used on the fake's one thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tessarin::test {

template <class Stream>
class GatheredWrites {
public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;

  explicit GatheredWrites(Stream next) : next_(std::move(next)) {}
  ~GatheredWrites() { shared_->gone = true; }
  GatheredWrites(const GatheredWrites&) = delete;
  GatheredWrites& operator=(const GatheredWrites&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          boost::system::error_code ec;
          const auto taken = write_some(data, ec);
          boost::asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), ec, taken));
        },
        token, buffers);
  }

  // The synchronous side, through which the fake frames its own messages:
  // taking the bytes never waits, so a WebSocket write costs no hand-over.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    auto& shared = *shared_;
    ec = shared.failed;
    if (ec) return 0;
    const auto taken = boost::asio::buffer_size(buffers);
    const auto at = shared.pending.size();
    shared.pending.resize(at + taken);
    boost::asio::buffer_copy(boost::asio::buffer(shared.pending.data() + at, taken), buffers);
    send();
    return taken;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const auto taken = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return taken;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }

  // Writes from now on wait for close_batch().
  void open_batch() { shared_->held = true; }
  void close_batch() {
    shared_->held = false;
    send();
  }

  // Runs `done` once everything written went out (or the sending failed);
  // at once when nothing waits.
  void when_sent(std::function<void()> done) {
    auto& shared = *shared_;
    if (shared.failed || (!shared.busy && shared.pending.empty())) return done();
    shared.on_sent.push_back(std::move(done));
  }

private:
  struct Shared {
    std::string pending;  // taken, not yet handed to the socket
    std::string sending;  // handed to the socket
    bool held = false;
    bool busy = false;  // a socket write in flight
    bool gone = false;  // the layer was destroyed
    boost::system::error_code failed;
    std::vector<std::function<void()>> on_sent;
  };

  void send() {
    auto& shared = *shared_;
    if (shared.busy || shared.failed) return;
    if (shared.pending.empty()) return sent();
    if (shared.held) return;
    shared.sending.swap(shared.pending);
    shared.pending.clear();
    shared.busy = true;
    boost::asio::async_write(next_, boost::asio::buffer(shared.sending),
                             [this, keep = shared_](boost::system::error_code ec, std::size_t) {
                               if (keep->gone) return;
                               keep->busy = false;
                               keep->sending.clear();
                               if (ec) {
                                 keep->failed = ec;
                                 return sent();
                               }
                               send();
                             });
  }

  void sent() {
    auto waiting = std::exchange(shared_->on_sent, {});
    for (auto& done : waiting) done();
  }

  Stream next_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The close handshake's teardown, found by Beast through the layer's type:
// the layer's own, then the socket's.
template <class Stream>
void teardown(boost::beast::role_type role, GatheredWrites<Stream>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Stream, class Handler>
void async_teardown(boost::beast::role_type role, GatheredWrites<Stream>& stream, Handler&& handler) {
  // Held in a shared pointer: the function the layer keeps must be copyable.
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.when_sent([role, &stream, held] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*held));
  });
}

}  // namespace tessarin::test
