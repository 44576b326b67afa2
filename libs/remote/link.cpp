#include "remote/link.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/strand.hpp"
#include "base/text/utf8.hpp"
#include "remote/keys.hpp"
#include "rpc/detail/call_table.hpp"
#include "rpc/frames.hpp"

namespace tessarin::remote {
namespace {

template <class T>
rt::Awaitable<RemoteResult<T>> within_setup_deadline(const rt::Clock& clock, rt::Awaitable<RemoteResult<T>> op) {
  rt::Instant deadline = clock.now() + link_setup_deadline;
  auto r = co_await rt::with_timeout(clock, link_setup_deadline, std::move(op));
  // A step cut short by the deadline may still report its own error.
  if (!r || (!*r && clock.now() >= deadline)) co_return remote_fail(RemoteError::of(RemoteErrorKind::Timeout));
  co_return std::move(*r);
}

rt::Awaitable<RemoteResult<AcceptedLink>> accept_steps(boost::asio::ip::tcp::socket tcp, LinkHost& host,
                                                       bool* pairing_attempt, std::function<void()> proven) {
  auto socket = co_await LinkSocket::accept(std::move(tcp));
  if (!socket) co_return remote_fail(socket.error());
  LinkSocket& ws = **socket;
  auto first = co_await ws.recv_message();
  if (!first) co_return remote_fail(first.error());
  auto prelude = Prelude::read(first->text, first->data);
  if (!prelude) co_return remote_fail(prelude.error());
  const std::string& prologue = first->data;
  Identity me = host.identity();

  if (prelude->mode == PreludeMode::Resume) {
    auto state = known_host_responder(me, prologue);
    if (!state) co_return remote_fail(state.error());
    std::optional<PairedDevice> device;
    // The device is looked up as soon as its key is known, before the host
    // answers: an unknown key learns nothing of this host.
    HandshakeCheck check = [&](const HandshakeState& s) -> RemoteResult<void> {
      if (device || !s.remote_static()) return {};
      device = host.find_device(*s.remote_static());
      if (!device) return remote_fail(RemoteError::of(RemoteErrorKind::UnknownDevice));
      if (proven) proven();
      return {};
    };
    auto crypto = co_await run_handshake(ws, *state, check);
    if (!crypto) co_return remote_fail(crypto.error());
    if (!device) co_return remote_fail(RemoteError::of(RemoteErrorKind::UnknownDevice));
    auto envelope = co_await recv_envelope(ws, *crypto);
    if (!envelope) co_return remote_fail(envelope.error());
    co_return AcceptedLink(
        ResumedLink{std::move(*socket), std::move(*crypto), std::move(*device), std::move(*envelope)});
  }

  PairVia via = *prelude->via;
  if (pairing_attempt) *pairing_attempt = true;
  auto offer = host.pairing_psk(via);
  if (!offer) co_return remote_fail(offer.error());
  auto state = pairing_responder(me, prologue, offer->psk);
  if (!state) co_return remote_fail(state.error());
  auto crypto = co_await run_handshake(ws, *state);
  if (!crypto) co_return remote_fail(crypto.error());
  if (pairing_attempt) *pairing_attempt = false;
  if (proven) proven();
  auto envelope = co_await recv_envelope(ws, *crypto);
  if (!envelope) co_return remote_fail(envelope.error());
  auto request = read_pair_request(*envelope);
  if (!request) co_return remote_fail(request.error());
  Key32 device_key = crypto->peer_static();
  co_return AcceptedLink(PairingLink{std::move(*socket), std::move(*crypto), offer->generation, via,
                                     std::move(*request), device_key});
}

rt::Awaitable<RemoteResult<ConnectedLink>> connect_steps(std::string address, Identity identity, DialMode mode) {
  auto socket = co_await LinkSocket::dial(address);
  if (!socket) co_return remote_fail(socket.error());
  Prelude prelude;
  if (const auto* pair = std::get_if<PairWith>(&mode)) {
    prelude.mode = PreludeMode::Pair;
    prelude.via = pair->via;
  }
  std::string prologue = prelude.write();
  if (auto sent = co_await (*socket)->send_message(true, prologue); !sent) co_return remote_fail(sent.error());

  std::optional<Key32> expected;
  RemoteResult<HandshakeState> state = remote_fail(RemoteError::noise("no handshake"));
  if (const auto* resume = std::get_if<ResumeWith>(&mode)) {
    state = known_host_initiator(identity, prologue, resume->host_key);
  } else {
    const auto& pair = std::get<PairWith>(mode);
    auto initiator = pairing_initiator(identity, prologue, pair.psk, pair.expected_host_key);
    if (!initiator) co_return remote_fail(initiator.error());
    expected = initiator->expected_host_key;
    state = std::move(initiator->state);
  }
  if (!state) co_return remote_fail(state.error());
  auto crypto = co_await run_handshake(**socket, *state);
  if (!crypto) co_return remote_fail(crypto.error());
  if (expected && crypto->peer_static() != *expected)
    co_return remote_fail(RemoteError::of(RemoteErrorKind::HostKeyMismatch));
  co_return ConnectedLink{std::move(*socket), std::move(*crypto)};
}

}  // namespace

rt::Awaitable<RemoteResult<LinkMessage>> recv_binary(LinkSocket& socket) {
  auto message = co_await socket.recv_message();
  if (!message) co_return message;
  if (message->text) co_return remote_fail(RemoteError::frame("expected a binary message"));
  co_return message;
}

rt::Awaitable<RemoteResult<LinkCrypto>> run_handshake(LinkSocket& socket, HandshakeState& state,
                                                      const HandshakeCheck& check) {
  Bytes out, payload;
  while (!state.is_finished()) {
    if (state.is_my_turn()) {
      if (auto w = state.write_message({}, out); !w) co_return remote_fail(w.error());
      if (auto sent = co_await socket.send_message(false, out); !sent) co_return remote_fail(sent.error());
      continue;
    }
    auto message = co_await recv_binary(socket);
    if (!message) co_return remote_fail(message.error());
    if (auto r = state.read_message(message->data, payload); !r) co_return remote_fail(r.error());
    if (check)
      if (auto c = check(state); !c) co_return remote_fail(c.error());
  }
  co_return finish_handshake(state);
}

rt::Awaitable<RemoteResult<void>> send_envelope(LinkSocket& socket, LinkCrypto& crypto, std::string_view envelope) {
  auto fragments = crypto.seal(envelope);
  if (!fragments) co_return remote_fail(fragments.error());
  for (const auto& f : *fragments)
    if (auto sent = co_await socket.send_message(false, f); !sent) co_return sent;
  co_return RemoteResult<void>();
}

rt::Awaitable<RemoteResult<Bytes>> recv_envelope(LinkSocket& socket, LinkCrypto& crypto) {
  // Every fragment read into the one buffer, which keeps its room.
  std::string data;
  for (;;) {
    auto text = co_await socket.recv_message_into(data);
    if (!text) co_return remote_fail(text.error());
    if (*text) co_return remote_fail(RemoteError::frame("expected a binary message"));
    auto opened = crypto.open_fragment(data);
    if (!opened) co_return remote_fail(opened.error());
    if (*opened) co_return std::move(**opened);
  }
}

rt::Awaitable<RemoteResult<AcceptedLink>> accept_link(boost::asio::ip::tcp::socket tcp, LinkHost& host,
                                                      const rt::Clock& clock, bool* pairing_attempt,
                                                      std::function<void()> proven) {
  co_return co_await within_setup_deadline(clock,
                                           accept_steps(std::move(tcp), host, pairing_attempt, std::move(proven)));
}

rt::Awaitable<RemoteResult<ConnectedLink>> connect_link(std::string address, const Identity& identity, DialMode mode,
                                                        const rt::Clock& clock) {
  co_return co_await within_setup_deadline(clock, connect_steps(std::move(address), identity, std::move(mode)));
}

std::string link_end_text(const LinkEnd& end) {
  struct Visitor {
    std::string operator()(const LinkClosed&) const { return "closed"; }
    std::string operator()(const LinkFailed& f) const { return "failed: " + f.error.text(); }
    std::string operator()(const LinkSilent&) const { return "silent"; }
    std::string operator()(const LinkKicked&) const { return "kicked"; }
    std::string operator()(const LinkRevoked&) const { return "revoked"; }
  };
  return std::visit(Visitor{}, end);
}

namespace {

// The shared state of one running link, driven from the run loop's strand.
// The socket is read and written by completion handlers, so that a frame a
// link serves starts its call from the read of its envelope, and a reply
// is sealed and its write started from the call, with no task in between.
// Envelopes go out whole and in the order they were sealed, from a queue
// of their fragments. The rarer parts are coroutines on the same strand:
// one keeps time, on the host one waits for a kick, and a link with queues
// has one writing the outgoing queue and one handing a received text on
// when the inbound queue was full.
struct RunState final : LinkSocket::Events, std::enable_shared_from_this<RunState> {
  RunState(LinkRun r, const rt::Clock& c, rt::Strand st)
      : socket(std::move(r.socket)), crypto(std::move(r.crypto)), outgoing(std::move(r.outgoing)),
        inbound(std::move(r.inbound)), keepalive(std::move(r.keepalive)), silence(r.silence), clock(c),
        serve(std::move(r.serve)), strand(std::move(st)) {}
  std::unique_ptr<LinkSocket> socket;
  LinkCrypto crypto;
  rt::Receiver<std::string> outgoing;
  rt::Sender<std::string> inbound;
  LinkKeepalive keepalive;
  rt::Duration silence;
  const rt::Clock& clock;
  std::shared_ptr<rpc::RpcHandler> serve;
  rt::Strand strand;
  rt::Instant silent_at{};

  // Serving the frames here: the running calls (on the strand) and where
  // their replies go.
  std::optional<rpc::detail::CallTable> calls;
  std::shared_ptr<rpc::detail::ReplySink> replies;

  // Reading: the message being read, and a text the inbound queue had no
  // room for (reading waits until it is handed on).
  std::string message;
  bool reading = false;
  bool held = false;  // reading waits for room in `queue`
  std::optional<std::string> undelivered;
  rt::Notify deliver;

  // Writing: the sealed envelopes, the front one's fragments going out;
  // a stream's item names who waits for its write to start.
  struct Outgoing {
    std::vector<Bytes> fragments;
    std::size_t next = 0;
    std::shared_ptr<rt::Notify> on_wire;
  };
  std::deque<Outgoing> queue;
  std::vector<Bytes> spare;  // fragments of a written envelope, for reuse
  bool writing = false;
  rt::Notify room;     // a writer waiting for room in `queue`
  rt::Notify flushed;  // `queue` ran empty

  // The first end counts; `stopped` from then on (nothing more is queued).
  std::optional<LinkEnd> end;
  bool stopped = false;
  rt::Notify ended;
  rt::Notify quiet;  // once stopped: no read or write in flight
  // The host kicked the link: however the parts see its end afterwards (the
  // device closing on the revoke, say), it ends kicked.
  bool kicked = false;
  boost::asio::cancellation_signal read_stop;
  boost::asio::cancellation_signal write_stop;
  // One per coroutine part; kept here so that they outlive the parts they
  // stop.
  std::array<boost::asio::cancellation_signal, 4> stops;

  bool hosting() const { return std::holds_alternative<KickKeepalive>(keepalive); }

  void finish(LinkEnd e) {
    if (end) return;
    end = std::move(e);
    stopped = true;
    ended.notify_one();
    room.notify_one();
    flushed.notify_one();
    deliver.notify_one();
    for (const auto& outgoing : queue)
      if (outgoing.on_wire) outgoing.on_wire->notify_one();
  }

  void note_quiet() {
    if (stopped && !reading && !writing) quiet.notify_one();
  }

  // Seals one envelope into the queue and starts writing it if nothing is
  // being written; false when the link has ended (or ends on a failure).
  // `on_wire`, when given, is notified once the envelope is being written
  // (or the link has ended).
  bool push(std::string_view envelope, std::shared_ptr<rt::Notify> on_wire = nullptr) {
    if (stopped) return false;
    if (auto r = crypto.seal_into(envelope, spare); !r) {
      finish(LinkFailed{r.error()});
      return false;
    }
    queue.push_back(Outgoing{std::exchange(spare, {}), 0, std::move(on_wire)});
    if (!writing) write_next();
    return true;
  }

  bool full() const { return queue.size() >= link_queue_texts; }

  // Waits for room in the queue, then queues the envelope.
  rt::Awaitable<bool> send(std::string_view envelope) {
    while (!stopped && full()) co_await room.notified();
    co_return push(envelope);
  }

  // Queues a stream's item, then waits until it is being written: the
  // stream takes its next item only then (see
  // rpc::detail::ReplySink::send_item).
  rt::Awaitable<bool> send_item(std::string_view envelope) {
    while (!stopped && full()) co_await room.notified();
    if (stopped) co_return false;
    if (queue.empty()) co_return push(envelope);
    auto on_wire = std::make_shared<rt::Notify>();
    if (!push(envelope, on_wire)) co_return false;
    co_await on_wire->notified();
    co_return !stopped;
  }

  void write_next() {
    writing = true;
    auto& front = queue.front();
    socket->start_write(strand, front.fragments[front.next], shared_from_this(), write_stop.slot());
  }

  void on_written(RemoteResult<void> outcome) override {
    writing = false;
    if (stopped) return note_quiet();
    if (!outcome) return finish(LinkFailed{outcome.error()});
    auto& front = queue.front();
    if (++front.next < front.fragments.size()) return write_next();
    // Its strings keep their room for the next envelope's fragments.
    if (spare.empty()) spare = std::move(front.fragments);
    queue.pop_front();
    room.notify_one();
    if (queue.empty()) flushed.notify_one();
    else write_next();
    if (!queue.empty() && queue.front().on_wire) queue.front().on_wire->notify_one();
    if (std::exchange(held, false)) resume_reading();
  }

  void read_next() {
    reading = true;
    socket->start_read(strand, message, shared_from_this(), read_stop.slot());
  }

  void on_read(RemoteResult<bool> text) override {
    reading = false;
    if (stopped) return note_quiet();
    if (!text) {
      const RemoteError& e = text.error();
      return finish(e.kind == RemoteErrorKind::Closed ? LinkEnd(LinkClosed{}) : LinkEnd(LinkFailed{e}));
    }
    if (*text) return finish(LinkFailed{RemoteError::frame("text after the handshake")});
    silent_at = clock.now() + silence;
    auto opened = crypto.open_fragment_view(message);
    if (!opened) return finish(LinkFailed{opened.error()});
    if (*opened) handle(**opened);
    resume_reading();
  }

  // Reads on unless the link has ended or waits for room.
  void resume_reading() {
    if (stopped || reading || undelivered) return;
    if (full()) {
      held = true;
      return;
    }
    read_next();
  }

  // One whole envelope: a control, frames to serve, or a frame text for the
  // inbound queue. The text is valid until the next fragment is opened.
  void handle(std::string_view envelope) {
    if (auto control = parse_control(envelope)) {
      if (*control == RemoteControl::Revoked) return finish(LinkRevoked{});
      if (hosting()) push(control_text(RemoteControl::Echo));
      return;
    }
    if (!text::is_valid_utf8(envelope)) return finish(LinkFailed{RemoteError::frame("envelope is not UTF-8")});
    if (serve) {
      std::string_view rest = envelope;
      while (!stopped) {
        auto piece = rpc::next_frame_text(rest);
        if (!piece) break;
        // A call starts here and runs up to its first wait; a refusal
        // takes its place in the queue.
        if (auto refusal = rpc::detail::serve_frame_text(*piece, json::Utf8::checked, *calls, serve, replies))
          push(*refusal);
      }
      return;
    }
    std::string text(envelope);
    switch (inbound.try_send(text)) {
      case rt::TrySend::sent:
        return;
      case rt::TrySend::closed:
        return finish(LinkClosed{});
      case rt::TrySend::full:
        undelivered = std::move(text);
        deliver.notify_one();
        return;
    }
  }
};

// The replies of the calls a link serves itself, queued on the link's
// strand by the call's own coroutine. A call that outlives its link finds
// the link gone and writes nothing.
class LinkReplies final : public rpc::detail::ReplySink {
public:
  explicit LinkReplies(std::weak_ptr<RunState> state) : state_(std::move(state)) {}
  rt::Awaitable<bool> send(std::string text) override {
    auto s = state_.lock();
    if (!s) co_return false;
    co_return co_await s->send(text);
  }
  // Sealed straight from the prepared buffer.
  rt::Awaitable<bool> send_prepared(std::uint64_t id, rpc::PreparedOk reply) override {
    auto s = state_.lock();
    if (!s) co_return false;
    const std::size_t start = reply.finish_frame(id);
    co_return co_await s->send(std::string_view(reply.text()).substr(start));
  }
  rt::Awaitable<bool> send_item(std::string text) override {
    auto s = state_.lock();
    if (!s) co_return false;
    co_return co_await s->send_item(text);
  }
  rt::Awaitable<bool> send_prepared_item(std::uint64_t id, rpc::PreparedOk item) override {
    auto s = state_.lock();
    if (!s) co_return false;
    const std::size_t start = item.finish_frame(id);
    co_return co_await s->send_item(std::string_view(item.text()).substr(start));
  }

private:
  std::weak_ptr<RunState> state_;
};

rt::Awaitable<void> write_part(std::shared_ptr<RunState> s) {
  for (;;) {
    auto text = co_await s->outgoing.recv();
    if (!text) {
      s->finish(LinkClosed{});
      co_return;
    }
    if (!co_await s->send(*text)) co_return;
  }
}

// Hands on a received text the inbound queue had no room for, then lets
// the reading go on.
rt::Awaitable<void> deliver_part(std::shared_ptr<RunState> s) {
  while (!s->stopped) {
    if (s->undelivered) {
      std::string text = std::move(*s->undelivered);
      auto queued = co_await s->inbound.send(std::move(text));
      if (!queued) {
        s->finish(LinkClosed{});
        co_return;
      }
      s->undelivered.reset();
      s->resume_reading();
    }
    co_await s->deliver.notified();
  }
}

// Echo ticks (device) and the silence deadline. Messages only move the
// stored instant; the timer looks at it when it wakes.
rt::Awaitable<void> time_part(std::shared_ptr<RunState> s) {
  const auto* echo_mode = std::get_if<EchoKeepalive>(&s->keepalive);
  rt::Instant echo_at = s->clock.now();
  for (;;) {
    if (s->stopped) co_return;
    rt::Instant now = s->clock.now();
    if (now >= s->silent_at) {
      s->finish(LinkSilent{});
      co_return;
    }
    if (echo_mode && now >= echo_at) {
      // A late tick is not made up: the next is one interval after it.
      echo_at = now + echo_mode->interval;
      if (!s->push(control_text(RemoteControl::Echo))) co_return;
      continue;
    }
    co_await s->clock.sleep_until(echo_mode ? std::min(echo_at, s->silent_at) : s->silent_at);
  }
}

rt::Awaitable<void> kick_part(std::shared_ptr<RunState> s) {
  auto kick = co_await std::get<KickKeepalive>(s->keepalive).kicks.recv();
  s->kicked = true;
  // The revoke goes out before the link ends.
  if (kick && *kick == KickReason::Revoke && s->push(control_text(RemoteControl::Revoked)))
    while (!s->stopped && !s->queue.empty()) co_await s->flushed.notified();
  s->finish(LinkKicked{});
}

}  // namespace

rt::Awaitable<LinkEnd> run_link(LinkRun run, const rt::Clock& clock) {
  std::optional<Bytes> first = std::move(run.first_envelope);
  auto ex = co_await boost::asio::this_coro::executor;
  auto s = std::make_shared<RunState>(std::move(run), clock, rt::strand_of(ex));
  s->silent_at = clock.now() + s->silence;
  if (s->serve) {
    // Calls start inline: only completion handlers start them.
    s->calls.emplace(ex, true);
    s->replies = std::make_shared<LinkReplies>(s);
  }

  // Each part runs under a cancellation signal of its own, so that the
  // loop can stop the others once one has ended it.
  auto [finished_tx, finished] = rt::unbounded_channel<int>();
  std::size_t parts = 0;
  auto start = [&](rt::Awaitable<void> part) {
    boost::asio::co_spawn(ex, std::move(part),
                          boost::asio::bind_cancellation_slot(
                              s->stops[parts].slot(), [done = finished_tx](std::exception_ptr) { done.try_send(1); }));
    ++parts;
  };
  start(time_part(s));
  if (s->hosting()) start(kick_part(s));
  if (!s->serve) {
    start(write_part(s));
    start(deliver_part(s));
  }
  finished_tx.reset();

  // However the loop ends, the calls and the parts stop with it. Should
  // this task be aborted, the socket's operations are cut short and the
  // connection dropped too (on this strand, as the guard unwinds).
  struct StopAll {
    StopAll(RunState& s, std::size_t n) : state(s), parts(n) {}
    RunState& state;
    std::size_t parts;
    bool aborted = true;
    ~StopAll() {
      state.finish(LinkClosed{});
      if (state.calls) state.calls->stop_all();
      if (!state.strand.running_in_this_thread()) return;
      for (std::size_t i = 0; i < parts; ++i) state.stops[i].emit(boost::asio::cancellation_type::terminal);
      if (!aborted) return;
      if (state.writing) state.write_stop.emit(boost::asio::cancellation_type::terminal);
      if (state.reading) state.read_stop.emit(boost::asio::cancellation_type::terminal);
      state.socket->shut();
    }
  };
  std::optional<StopAll> stop_all;
  stop_all.emplace(*s, parts);

  // The first envelope is handled from the strand's queue, as a read's
  // would be, and the reading starts after it.
  boost::asio::post(s->strand, [s, first = std::move(first)] {
    if (s->stopped) return;
    if (first) s->handle(*first);
    s->resume_reading();
  });

  co_await s->ended.notified();
  LinkEnd end = s->kicked ? LinkEnd(LinkKicked{}) : std::move(*s->end);
  stop_all->aborted = false;
  stop_all.reset();
  // Whatever was being written is cut short; the close still goes out
  // while the reader takes the peer's answer.
  if (s->writing) s->write_stop.emit(boost::asio::cancellation_type::terminal);
  co_await s->socket->close();
  if (s->reading) s->read_stop.emit(boost::asio::cancellation_type::terminal);
  while (s->reading || s->writing) co_await s->quiet.notified();
  for (std::size_t i = 0; i < parts; ++i) (void)co_await finished.recv();
  co_return end;
}

}  // namespace tessarin::remote
