#include "base/http/client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/http/address_rules.hpp"
#include "base/http/errors.hpp"
#include "base/http/transfer.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/strand.hpp"

namespace tessarin::http {

namespace {

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A socket libcurl asked to watch. The descriptor only waits for readiness:
// libcurl reads, writes and closes the socket itself, so the descriptor is
// released, never closed, when the watch ends.
struct Watch {
  Watch(const rt::Strand& strand, curl_socket_t fd, bool opened_here) : descriptor(strand, fd), ours(opened_here) {}
  ~Watch() { end(); }
  void end() {
    if (descriptor.is_open()) (void)descriptor.release();
  }
  boost::asio::posix::stream_descriptor descriptor;
  // Opened by the client for libcurl, which then closes it through the
  // client; the others (the resolver's wake-up pipe) libcurl closes itself.
  bool ours = false;
  int wanted = 0;  // CURL_POLL_IN / OUT bits
  bool reading = false;
  bool writing = false;
};

}  // namespace

struct Client::State : std::enable_shared_from_this<State> {
  State(const rt::Executor& executor, ClientOptions o)
      : strand(rt::new_strand(executor)),
        timer(strand),
        options(o),
        multi(curl_ready() ? curl_multi_init() : nullptr),
        built(multi != nullptr) {
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~State() { teardown(); }

  // On the strand from here on.

  void add(const std::shared_ptr<Transfer>& t) {
    if (closed || !multi) {
      t->reply.send(std::unexpected(rt::cancelled_error()));
      return;
    }
    curl_easy_setopt(t->easy(), CURLOPT_CLOSESOCKETFUNCTION, &State::on_close_socket);
    curl_easy_setopt(t->easy(), CURLOPT_CLOSESOCKETDATA, this);
    transfers.emplace(t->easy(), t);
    if (auto code = curl_multi_add_handle(multi, t->easy()); code != CURLM_OK) {
      transfers.erase(t->easy());
      t->reply.send(fail(curl_multi_strerror(code)));
    }
  }

  // The awaiting task is gone or gave up: the transfer ends without an outcome.
  void abandon(const std::shared_ptr<Transfer>& t) {
    if (transfers.erase(t->easy()) == 0) return;
    curl_multi_remove_handle(multi, t->easy());
  }

  void teardown() {
    closed = true;
    if (!multi) return;
    auto ending = std::move(transfers);
    transfers.clear();
    for (auto& [easy, t] : ending) {
      curl_multi_remove_handle(multi, easy);
      t->reply.send(std::unexpected(rt::cancelled_error()));
    }
    // Closes the kept connections through on_close_socket; libcurl may set
    // its timer on the way.
    curl_multi_cleanup(multi);
    multi = nullptr;
    timer.cancel();
    sockets.clear();
  }

  void act(curl_socket_t fd, int events) {
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto it = transfers.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (it == transfers.end()) continue;
      auto t = std::move(it->second);
      transfers.erase(it);
      t->reply.send(t->finish(code));
    }
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    using boost::asio::posix::descriptor_base;
    using boost::system::error_code;
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(descriptor_base::wait_read, [self = shared_from_this(), fd, w](error_code ec) {
        w->reading = false;
        if (!ec && (w->wanted & CURL_POLL_IN)) self->ready(fd, w, CURL_CSELECT_IN);
      });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(descriptor_base::wait_write, [self = shared_from_this(), fd, w](error_code ec) {
        w->writing = false;
        if (!ec && (w->wanted & CURL_POLL_OUT)) self->ready(fd, w, CURL_CSELECT_OUT);
      });
    }
  }

  void ready(curl_socket_t fd, const std::shared_ptr<Watch>& w, int events) {
    act(fd, events);
    // Still the same socket (libcurl may have closed it, and the number may
    // have come back for another): wait again for what it still wants.
    if (auto it = sockets.find(fd); it != sockets.end() && it->second == w) arm(fd, w);
  }

  curl_socket_t open_socket(int family, int type, int protocol) {
    const curl_socket_t fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A watch left under this number by a socket libcurl closed itself goes
    // first, so that its release cannot take the new socket off the reactor.
    if (auto stale = sockets.find(fd); stale != sockets.end()) {
      stale->second->end();
      sockets.erase(stale);
    }
    try {
      sockets.emplace(fd, std::make_shared<Watch>(strand, fd, true));
    } catch (const boost::system::system_error&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close_socket(void* self, curl_socket_t fd) {
    auto* s = static_cast<State*>(self);
    if (auto it = s->sockets.find(fd); it != s->sockets.end()) {
      it->second->end();
      s->sockets.erase(it);
    }
    return ::close(fd);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* s = static_cast<State*>(self);
    auto it = s->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == s->sockets.end()) return 0;
      it->second->wanted = 0;
      if (!it->second->ours) {
        it->second->end();
        s->sockets.erase(it);
      }
      return 0;
    }
    if (it == s->sockets.end()) {
      try {
        it = s->sockets.emplace(fd, std::make_shared<Watch>(s->strand, fd, false)).first;
      } catch (const boost::system::system_error&) {
        return -1;
      }
    }
    it->second->wanted = what;
    s->arm(fd, it->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* s = static_cast<State*>(self);
    s->timer.cancel();
    if (timeout_ms < 0) return 0;
    // Never inside libcurl's own call: the timer fires from the reactor.
    s->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    s->timer.async_wait([weak = s->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto state = weak.lock()) state->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  rt::Strand strand;
  boost::asio::steady_timer timer;
  ClientOptions options;
  CURLM* multi = nullptr;  // on the strand; null once torn down
  const bool built;        // whether libcurl gave a multi handle; any thread
  std::atomic<bool> closed{false};
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets;
};

Client::Client(rt::Executor executor, ClientOptions options)
    : state_(std::make_shared<State>(executor, options)) {}

Client::~Client() { shutdown(); }

void Client::shutdown() {
  if (state_->closed.exchange(true)) return;
  boost::asio::dispatch(state_->strand, [state = state_] { state->teardown(); });
}

rt::Awaitable<Result<Response>> Client::request(Request request) {
  auto state = state_;
  if (state->closed) co_return std::unexpected(rt::cancelled_error());
  if (!state->built) co_return fail("the HTTP client could not be initialised");
  if (auto allowed = check_url(request.url, state->options.allow_loopback_http); !allowed)
    co_return std::unexpected(allowed.error());
  const rt::Clock& clock = state->options.clock;
  const auto connect_limit = request.connect_timeout;
  const auto whole_limit = request.timeout;
  const auto stall_limit = request.stall_limit;
  auto made = Transfer::create(std::move(request), clock, state->options.allow_loopback_http,
                               [s = state.get()](int family, int type, int protocol) {
                                 return s->open_socket(family, type, protocol);
                               });
  if (!made) co_return std::unexpected(made.error());
  std::shared_ptr<Transfer> transfer = std::move(*made);
  auto reply = rt::oneshot<Result<Response>>();
  transfer->reply = std::move(reply.sender);
  const auto start = clock.now();
  boost::asio::post(state->strand, [state, transfer] { state->add(transfer); });
  // Ends the transfer on the strand when this task leaves, whether it
  // returned, gave up at a limit or was cut short.
  struct Leave {
    std::shared_ptr<State> state;
    std::shared_ptr<Transfer> transfer;
    ~Leave() {
      const auto strand = state->strand;
      boost::asio::post(strand, [state = std::move(state), transfer = std::move(transfer)] {
        state->abandon(transfer);
      });
    }
  } leave{state, transfer};

  for (;;) {
    rt::Instant wake = rt::Instant::max();
    if (whole_limit) wake = std::min(wake, start + *whole_limit);
    if (!transfer->connected()) wake = std::min(wake, start + connect_limit);
    if (stall_limit) wake = std::min(wake, transfer->last_activity() + *stall_limit);
    if (wake == rt::Instant::max()) {
      auto got = co_await reply.receiver.recv();
      if (!got) co_return std::unexpected(rt::cancelled_error());
      co_return std::move(*got);
    }
    auto got = co_await rt::with_timeout(clock, wake - clock.now(), reply.receiver.recv());
    if (got) {
      if (!*got) co_return std::unexpected(rt::cancelled_error());
      co_return std::move(**got);
    }
    if (!rt::is_timeout(got.error())) co_return std::unexpected(std::move(got.error()));
    const auto now = clock.now();
    if (whole_limit && now >= start + *whole_limit)
      co_return std::unexpected(rt::timed_out_error(std::chrono::nanoseconds(*whole_limit)));
    if (!transfer->connected() && now >= start + connect_limit)
      co_return std::unexpected(connect_timeout_error(connect_limit));
    if (stall_limit && now >= transfer->last_activity() + *stall_limit)
      co_return std::unexpected(stalled_error(*stall_limit));
  }
}

}  // namespace tessarin::http
