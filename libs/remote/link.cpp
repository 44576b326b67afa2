#include "remote/link.hpp"

#include <algorithm>

#include <array>
#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/mutex.hpp"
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
  for (;;) {
    auto message = co_await recv_binary(socket);
    if (!message) co_return remote_fail(message.error());
    auto opened = crypto.open_fragment(message->data);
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

struct RunState;

// The replies of the calls a link serves itself: sealed and written on the
// link's strand by the call's own coroutine. A call that outlives its link
// finds the link gone and writes nothing.
class LinkReplies final : public rpc::detail::ReplySink {
public:
  explicit LinkReplies(std::weak_ptr<RunState> state) : state_(std::move(state)) {}
  rt::Awaitable<bool> send(std::string text) override;

private:
  std::weak_ptr<RunState> state_;
};

// The shared state of one running link. Its parts run as coroutines on the
// run loop's strand: one reads the socket, one writes the outgoing queue,
// one keeps time and, on the host, one waits for a kick. Writers of whole
// envelopes take `writing`, so fragments never interleave.
struct RunState {
  RunState(LinkRun r, const rt::Clock& c)
      : socket(std::move(r.socket)), crypto(std::move(r.crypto)), outgoing(std::move(r.outgoing)),
        inbound(std::move(r.inbound)), keepalive(std::move(r.keepalive)), silence(r.silence), clock(c),
        serve(std::move(r.serve)) {}
  std::unique_ptr<LinkSocket> socket;
  LinkCrypto crypto;
  rt::Receiver<std::string> outgoing;
  rt::Sender<std::string> inbound;
  LinkKeepalive keepalive;
  rt::Duration silence;
  const rt::Clock& clock;
  rt::AsyncMutex writing;
  std::vector<Bytes> sealed;  // the fragments being written, under `writing`
  rt::Instant silent_at{};
  rt::Sender<LinkEnd> ended;
  // Serving the frames here: the handler, its running calls (on the link's
  // strand) and where their replies go. `stopped` once the link has ended.
  std::shared_ptr<rpc::RpcHandler> serve;
  std::optional<rpc::detail::CallTable> calls;
  std::shared_ptr<rpc::detail::ReplySink> replies;
  bool stopped = false;
  // The host kicked the link: however the parts see its end afterwards (the
  // device closing on the revoke, say), it ends kicked.
  std::atomic<bool> kicked = false;
  // One per part; kept here so that they outlive the parts they stop.
  std::array<boost::asio::cancellation_signal, 4> stops;

  bool hosting() const { return std::holds_alternative<KickKeepalive>(keepalive); }

  rt::Awaitable<RemoteResult<void>> send(std::string_view envelope) {
    auto guard = writing.try_lock();
    if (!guard) guard.emplace(co_await writing.lock());
    // Sealed and written here rather than through send_envelope: one
    // coroutine less on every reply.
    if (auto r = crypto.seal_into(envelope, sealed); !r) co_return remote_fail(r.error());
    for (const auto& f : sealed)
      if (auto sent = co_await socket->send_message(false, f); !sent) co_return sent;
    co_return RemoteResult<void>();
  }

  // One whole envelope: a control, or a frame text for the inbound queue.
  // The text stays put until the handling ends (the reader waits for it).
  rt::Awaitable<std::optional<LinkEnd>> handle(std::string_view envelope) {
    if (auto control = parse_control(envelope)) {
      if (*control == RemoteControl::Revoked) co_return LinkEnd(LinkRevoked{});
      if (hosting()) {
        auto sent = co_await send(control_text(RemoteControl::Echo));
        if (!sent) co_return LinkEnd(LinkFailed{sent.error()});
      }
      co_return std::nullopt;
    }
    if (!text::is_valid_utf8(envelope)) co_return LinkEnd(LinkFailed{RemoteError::frame("envelope is not UTF-8")});
    if (serve) {
      std::string_view rest = envelope;
      while (auto piece = rpc::next_frame_text(rest)) {
        // A refusal waits for the writer, which holds back further frames.
        auto refusal = rpc::detail::serve_frame_text(*piece, json::Utf8::checked, *calls, serve, replies);
        if (!refusal) continue;
        auto sent = co_await send(*refusal);
        if (!sent) co_return LinkEnd(LinkFailed{sent.error()});
      }
      co_return std::nullopt;
    }
    auto queued = co_await inbound.send(std::string(envelope));
    if (!queued) co_return LinkEnd(LinkClosed{});
    co_return std::nullopt;
  }
};

rt::Awaitable<bool> LinkReplies::send(std::string text) {
  auto s = state_.lock();
  if (!s || s->stopped) co_return false;
  auto sent = co_await s->send(text);
  if (!sent) {
    s->ended.try_send(LinkFailed{sent.error()});
    co_return false;
  }
  co_return true;
}

rt::Awaitable<void> read_part(std::shared_ptr<RunState> s) {
  // Every message read into the one buffer, which keeps its room.
  std::string data;
  for (;;) {
    auto text = co_await s->socket->recv_message_into(data);
    if (!text) {
      RemoteError e = text.error();
      s->ended.try_send(e.kind == RemoteErrorKind::Closed ? LinkEnd(LinkClosed{}) : LinkEnd(LinkFailed{e}));
      co_return;
    }
    if (*text) {
      s->ended.try_send(LinkFailed{RemoteError::frame("text after the handshake")});
      co_return;
    }
    s->silent_at = s->clock.now() + s->silence;
    auto opened = s->crypto.open_fragment_view(data);
    if (!opened) {
      s->ended.try_send(LinkFailed{opened.error()});
      co_return;
    }
    if (!*opened) continue;
    auto end = co_await s->handle(**opened);
    if (end) {
      s->ended.try_send(std::move(*end));
      co_return;
    }
  }
}

rt::Awaitable<void> write_part(std::shared_ptr<RunState> s) {
  for (;;) {
    auto text = co_await s->outgoing.recv();
    if (!text) {
      s->ended.try_send(LinkClosed{});
      co_return;
    }
    auto sent = co_await s->send(*text);
    if (!sent) {
      s->ended.try_send(LinkFailed{sent.error()});
      co_return;
    }
  }
}

// Echo ticks (device) and the silence deadline. Messages only move the
// stored instant; the timer looks at it when it wakes.
rt::Awaitable<void> time_part(std::shared_ptr<RunState> s) {
  const auto* echo_mode = std::get_if<EchoKeepalive>(&s->keepalive);
  rt::Instant echo_at = s->clock.now();
  for (;;) {
    rt::Instant now = s->clock.now();
    if (now >= s->silent_at) {
      s->ended.try_send(LinkSilent{});
      co_return;
    }
    if (echo_mode && now >= echo_at) {
      // A late tick is not made up: the next is one interval after it.
      echo_at = now + echo_mode->interval;
      auto sent = co_await s->send(control_text(RemoteControl::Echo));
      if (!sent) {
        s->ended.try_send(LinkFailed{sent.error()});
        co_return;
      }
      continue;
    }
    co_await s->clock.sleep_until(echo_mode ? std::min(echo_at, s->silent_at) : s->silent_at);
  }
}

rt::Awaitable<void> kick_part(std::shared_ptr<RunState> s) {
  auto kick = co_await std::get<KickKeepalive>(s->keepalive).kicks.recv();
  s->kicked = true;
  if (kick && *kick == KickReason::Revoke) (void)co_await s->send(control_text(RemoteControl::Revoked));
  s->ended.try_send(LinkKicked{});
}

}  // namespace

rt::Awaitable<LinkEnd> run_link(LinkRun run, const rt::Clock& clock) {
  std::optional<Bytes> first = std::move(run.first_envelope);
  auto s = std::make_shared<RunState>(std::move(run), clock);
  auto [ended_tx, ended] = rt::unbounded_channel<LinkEnd>();
  s->ended = std::move(ended_tx);
  s->silent_at = clock.now() + s->silence;
  auto ex = co_await boost::asio::this_coro::executor;
  if (s->serve) {
    s->calls.emplace(ex, false);
    s->replies = std::make_shared<LinkReplies>(s);
  }
  // However the link ends, the calls it serves stop with it.
  struct StopCalls {
    RunState& state;
    ~StopCalls() {
      state.stopped = true;
      if (state.calls) state.calls->stop_all();
    }
  } stop_calls{*s};

  std::optional<LinkEnd> end;
  if (first) end = co_await s->handle(*first);
  if (end) {
    co_await s->socket->close();
    co_return std::move(*end);
  }

  // Each part runs under a cancellation signal of its own, so that the
  // loop can stop the others once one has ended it. A link that serves its
  // frames itself has no outgoing queue to write.
  const std::size_t part_count = s->hosting() ? 4 : 3;
  auto [finished_tx, finished] = rt::unbounded_channel<int>();
  auto start = [&](std::size_t i, rt::Awaitable<void> part) {
    boost::asio::co_spawn(ex, std::move(part),
                          boost::asio::bind_cancellation_slot(
                              s->stops[i].slot(), [done = finished_tx](std::exception_ptr) { done.try_send(1); }));
  };
  start(0, read_part(s));
  if (s->serve) finished_tx.try_send(1);
  else start(1, write_part(s));
  start(2, time_part(s));
  if (part_count == 4) start(3, kick_part(s));
  finished_tx.reset();

  // Should this task be aborted while the parts run, they are stopped
  // all the same (on this strand, as the guard unwinds).
  struct StopAll {
    RunState* state;
    std::size_t count;
    ~StopAll() {
      if (state)
        for (std::size_t i = 0; i < count; ++i) state->stops[i].emit(boost::asio::cancellation_type::terminal);
    }
  } stop_all{s.get(), part_count};

  auto first_end = co_await ended.recv();
  end = first_end ? std::move(*first_end) : LinkEnd(LinkClosed{});
  if (s->kicked) end = LinkKicked{};
  s->stopped = true;
  if (s->calls) s->calls->stop_all();
  for (std::size_t i = 1; i < part_count; ++i) s->stops[i].emit(boost::asio::cancellation_type::terminal);
  // Whatever the writers were doing is cut short; the close still goes out
  // while the reader takes the peer's answer.
  co_await s->socket->close();
  s->stops[0].emit(boost::asio::cancellation_type::terminal);
  stop_all.state = nullptr;
  for (std::size_t i = 0; i < part_count; ++i) (void)co_await finished.recv();
  co_return std::move(*end);
}

}  // namespace tessarin::remote
