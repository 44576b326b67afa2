#include "remote/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/select.hpp"
#include "base/text/utf8.hpp"
#include "remote/keys.hpp"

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
                                                       bool* pairing_attempt) {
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
    auto state = known_host_responder(me.private_key, prologue);
    if (!state) co_return remote_fail(state.error());
    std::optional<PairedDevice> device;
    // The device is looked up as soon as its key is known, before the host
    // answers: an unknown key learns nothing of this host.
    HandshakeCheck check = [&](const HandshakeState& s) -> RemoteResult<void> {
      if (device || !s.remote_static()) return {};
      device = host.find_device(*s.remote_static());
      if (!device) return remote_fail(RemoteError::of(RemoteErrorKind::UnknownDevice));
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
  auto state = pairing_responder(me.private_key, prologue, offer->psk);
  if (!state) co_return remote_fail(state.error());
  auto crypto = co_await run_handshake(ws, *state);
  if (!crypto) co_return remote_fail(crypto.error());
  if (pairing_attempt) *pairing_attempt = false;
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
    state = known_host_initiator(identity.private_key, prologue, resume->host_key);
  } else {
    const auto& pair = std::get<PairWith>(mode);
    auto initiator = pairing_initiator(identity.private_key, prologue, pair.psk, pair.expected_host_key);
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

// A point in time as a select source.
struct Deadline {
  const rt::Clock* clock;
  rt::Instant at;
  bool ready_now() const { return clock->now() >= at; }
  rt::Awaitable<void> wait_ready() const { co_await clock->wait_until(at); }
};

// A source that never becomes ready (the echo timer of a host).
struct Never {
  bool ready_now() const { return false; }
  rt::Awaitable<void> wait_ready() const { co_await never_.wait_ready(); }
  rt::Receiver<int> never_;
  rt::Sender<int> keep_;
  Never() {
    auto [tx, rx] = rt::channel<int>(1);
    keep_ = std::move(tx);
    never_ = std::move(rx);
  }
};

// Reads the socket on the run loop's own strand and hands each message
// over, one at a time; ends when the socket fails or the loop stops taking.
rt::Awaitable<void> read_socket(std::shared_ptr<LinkSocket> socket, rt::Sender<RemoteResult<LinkMessage>> out,
                                rt::OneshotSender<bool> done) {
  for (;;) {
    auto message = co_await socket->recv_message();
    bool failed = !message;
    auto sent = co_await out.send(std::move(message));
    if (!sent || failed) break;
  }
  done.send(true);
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
                                                      const rt::Clock& clock, bool* pairing_attempt) {
  co_return co_await within_setup_deadline(clock, accept_steps(std::move(tcp), host, pairing_attempt));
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

rt::Awaitable<LinkEnd> run_link(LinkRun run, const rt::Clock& clock) {
  std::shared_ptr<LinkSocket> socket(std::move(run.socket));
  LinkCrypto& crypto = run.crypto;
  const bool hosting = std::holds_alternative<KickKeepalive>(run.keepalive);
  const std::string echo = control_text(RemoteControl::Echo);

  // One whole envelope: a control, or a frame text for the inbound queue.
  auto handle = [&](Bytes envelope) -> rt::Awaitable<std::optional<LinkEnd>> {
    if (auto control = parse_control(envelope)) {
      if (*control == RemoteControl::Revoked) co_return LinkEnd(LinkRevoked{});
      if (hosting)
        if (auto sent = co_await send_envelope(*socket, crypto, echo); !sent) co_return LinkEnd(LinkFailed{sent.error()});
      co_return std::nullopt;
    }
    if (!text::is_valid_utf8(envelope)) co_return LinkEnd(LinkFailed{RemoteError::frame("envelope is not UTF-8")});
    if (!co_await run.inbound.send(std::move(envelope))) co_return LinkEnd(LinkClosed{});
    co_return std::nullopt;
  };

  auto [messages_tx, messages] = rt::channel<RemoteResult<LinkMessage>>(1);
  auto [done_tx, done] = rt::oneshot<bool>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        read_socket(socket, std::move(messages_tx), std::move(done_tx)), boost::asio::detached);

  std::optional<LinkEnd> end;
  if (run.first_envelope) end = co_await handle(std::move(*run.first_envelope));

  Never never;
  rt::Receiver<KickReason> no_kicks;
  rt::Receiver<KickReason>* kicks = &no_kicks;
  Deadline echo_due{&clock, clock.now()};
  rt::Duration echo_every{};
  if (auto* echo_mode = std::get_if<EchoKeepalive>(&run.keepalive)) {
    echo_every = echo_mode->interval;
  } else {
    kicks = &std::get<KickKeepalive>(run.keepalive).kicks;
  }
  Deadline silent_at{&clock, clock.now() + run.silence};
  rt::Select select;

  while (!end) {
    std::size_t ready;
    if (hosting)
      ready = co_await select.ready(run.outgoing, messages, never, *kicks, silent_at);
    else
      ready = co_await select.ready(run.outgoing, messages, echo_due, never, silent_at);
    switch (ready) {
      case 0: {
        auto text = run.outgoing.try_recv();
        if (!text) {
          end = LinkClosed{};
          break;
        }
        if (auto sent = co_await send_envelope(*socket, crypto, *text); !sent) end = LinkFailed{sent.error()};
        break;
      }
      case 1: {
        auto message = messages.try_recv();
        if (!message || !*message) {
          RemoteError e = message ? message->error() : RemoteError::of(RemoteErrorKind::Closed);
          end = e.kind == RemoteErrorKind::Closed ? LinkEnd(LinkClosed{}) : LinkEnd(LinkFailed{e});
          break;
        }
        if ((*message)->text) {
          end = LinkFailed{RemoteError::frame("text after the handshake")};
          break;
        }
        silent_at.at = clock.now() + run.silence;
        auto opened = crypto.open_fragment((*message)->data);
        if (!opened) {
          end = LinkFailed{opened.error()};
        } else if (*opened) {
          end = co_await handle(std::move(**opened));
        }
        break;
      }
      case 2: {
        // A late tick is not made up: the next is one interval after it.
        echo_due.at = clock.now() + echo_every;
        if (auto sent = co_await send_envelope(*socket, crypto, echo); !sent) end = LinkFailed{sent.error()};
        break;
      }
      case 3: {
        auto kick = kicks->try_recv();
        if (kick && *kick == KickReason::Revoke)
          (void)co_await send_envelope(*socket, crypto, control_text(RemoteControl::Revoked));
        end = LinkKicked{};
        break;
      }
      default: end = LinkSilent{}; break;
    }
  }

  co_await socket->close();
  messages.close();
  // The reader ends once its read fails after the close; wait for it so
  // that nothing of this link outlives the loop.
  (void)co_await done.recv();
  co_return std::move(*end);
}

}  // namespace tessarin::remote
