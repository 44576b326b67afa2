// Remote links over a real WebSocket on loopback, C++ against C++: resume,
// pairing by link and by code, refusals before the host answers, text after
// the handshake, echoes, silence and kicks on the simulated clock.
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/keys.hpp"
#include "remote/link.hpp"
#include "remote/offer.hpp"
#include "support/log_capture.hpp"
#include "support/remote_link.hpp"

namespace tessarin::remote {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::FakeLinkHost;

Key32 filled(std::uint8_t b) { return test::filled_key(b); }

PairedDevice paired(const Identity& id, bool revoked = false) { return test::paired_device("device-1", id.public_key, revoked); }

struct HostedLink;

class LinkTest : public ::testing::Test {
protected:
  // Every link test runs with the log at trace, so that the key check below
  // sees everything the link could have written.
  test::LogCapture& log = test::LogCapture::instance("trace");
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::Executor ex = runtime.executor();
  tcp::acceptor acceptor{ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  FakeLinkHost host;
  Identity device = Identity::from_private_key(filled(0x22));

  // Accepts one connection and runs the host's accept on it.
  rt::JoinHandle<RemoteResult<AcceptedLink>> host_accepts(const rt::Clock& clock = rt::system_clock()) {
    return rt::spawn(ex, [this, &clock]() -> rt::Awaitable<RemoteResult<AcceptedLink>> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      co_return co_await accept_link(std::move(socket), host, clock);
    });
  }
  template <class T>
  auto run(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work)).value();
  }
  RemoteResult<ConnectedLink> dial(DialMode mode) {
    return run(connect_link(address, device, std::move(mode), rt::system_clock()));
  }
  std::optional<HostedLink> resume_and_host(std::string first, bool hand_first, const rt::Clock& clock);
  template <class T>
  T join(rt::JoinHandle<T>& h) {
    return rt::block_on(runtime, h.join()).value();
  }
};

struct Loop {
  rt::Sender<std::string> send;
  rt::Receiver<std::string> received;
  rt::JoinHandle<LinkEnd> end;
};

Loop start_loop(const rt::Executor& ex, std::unique_ptr<LinkSocket> socket, LinkCrypto crypto,
                std::optional<Bytes> first, LinkKeepalive keepalive, const rt::Clock& clock) {
  auto [out_tx, out_rx] = rt::channel<std::string>(link_queue_texts);
  auto [in_tx, in_rx] = rt::channel<std::string>(link_queue_texts);
  LinkRun run{std::move(socket), std::move(crypto), std::move(first), std::move(out_rx), std::move(in_tx),
              std::move(keepalive)};
  auto end = rt::spawn(ex, [run = std::move(run), &clock]() mutable { return run_link(std::move(run), clock); });
  return {std::move(out_tx), std::move(in_rx), std::move(end)};
}

// A paired device that dialled and sent `first` by hand, and the host's
// loop on the accepted link (given the first envelope when `hand_first`).
struct HostedLink {
  ConnectedLink device;
  rt::Sender<KickReason> kick;
  Loop host;
};

std::optional<HostedLink> LinkTest::resume_and_host(std::string first, bool hand_first, const rt::Clock& clock) {
  host.devices = {paired(device)};
  auto accepted = host_accepts(clock);
  auto link = dial(ResumeWith{host.me.public_key});
  EXPECT_TRUE(link);
  if (!link) return std::nullopt;
  EXPECT_TRUE(run(send_envelope(*link->socket, link->crypto, first)));
  auto got = join(accepted);
  EXPECT_TRUE(got);
  if (!got) return std::nullopt;
  auto& resumed = std::get<ResumedLink>(*got);
  EXPECT_EQ(resumed.first_envelope, first);
  auto [kick_tx, kick_rx] = rt::channel<KickReason>(1);
  std::optional<Bytes> handed;
  if (hand_first) handed = std::move(resumed.first_envelope);
  auto loop = start_loop(ex, std::move(resumed.socket), std::move(resumed.crypto), std::move(handed),
                         KickKeepalive{std::move(kick_rx)}, clock);
  return HostedLink{std::move(*link), std::move(kick_tx), std::move(loop)};
}

TEST_F(LinkTest, ResumedLinkCarriesFramesBothWaysAndClosesCleanly) {
  host.devices = {paired(device)};
  auto accepted = host_accepts();
  auto link = dial(ResumeWith{host.me.public_key});
  ASSERT_TRUE(link) << link.error().text();
  auto dev = start_loop(ex, std::move(link->socket), std::move(link->crypto), std::nullopt, EchoKeepalive{},
                        rt::system_clock());
  auto got = join(accepted);
  ASSERT_TRUE(got) << got.error().text();
  auto& resumed = std::get<ResumedLink>(*got);
  EXPECT_EQ(resumed.device.id, "device-1");
  // The device's loop opens with an echo.
  EXPECT_EQ(resumed.first_envelope, control_text(RemoteControl::Echo));
  auto [kick_tx, kick_rx] = rt::channel<KickReason>(1);
  auto hst = start_loop(ex, std::move(resumed.socket), std::move(resumed.crypto), std::move(resumed.first_envelope),
                        KickKeepalive{std::move(kick_rx)}, rt::system_clock());

  std::string big(200000, 'x');
  ASSERT_TRUE(rt::block_on(runtime, dev.send.send(R"({"id":1,"method":"EngineInfo","params":{}})")));
  ASSERT_TRUE(rt::block_on(runtime, dev.send.send(big)));
  EXPECT_EQ(run(hst.received.recv()), R"({"id":1,"method":"EngineInfo","params":{}})");
  EXPECT_EQ(run(hst.received.recv()), big);
  ASSERT_TRUE(rt::block_on(runtime, hst.send.send(R"({"id":1,"ok":{}})")));
  EXPECT_EQ(run(dev.received.recv()), R"({"id":1,"ok":{}})");

  // Closing the outgoing queue ends the loop, and the peer sees the close.
  dev.send.reset();
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(join(dev.end)));
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(join(hst.end)));
}

TEST_F(LinkTest, UnknownOrRevokedDevicesAreRefusedBeforeTheHostAnswers) {
  for (bool revoked : {false, true}) {
    host.devices = revoked ? std::vector{paired(device, true)} : std::vector<PairedDevice>{};
    host.lookups = 0;
    auto accepted = host_accepts();
    auto link = dial(ResumeWith{host.me.public_key});
    auto got = join(accepted);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "unknown device");
    EXPECT_EQ(host.lookups, 1);
    // The device never got the host's handshake message.
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().kind == RemoteErrorKind::Closed || link.error().kind == RemoteErrorKind::WebSocket)
        << link.error().text();
  }
}

TEST_F(LinkTest, PairingByLinkAndByCodeDeliversTheRequest) {
  Key32 secret = filled(0x33);
  std::uint64_t code = 0x0123456789ABCDE;
  struct Case {
    PairVia via;
    Key32 psk;
    std::optional<Key32> expected;
  };
  for (const Case& c : {Case{PairVia::Qr, pairing_psk_from_secret(secret), host.me.public_key},
                        Case{PairVia::Code, pairing_psk_from_code(code), std::nullopt}}) {
    host.offer = LinkHost::OfferKey{c.psk, 7};
    auto accepted = host_accepts();
    auto link = dial(PairWith{c.via, c.psk, c.expected});
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->crypto.peer_static(), host.me.public_key);
    PairRequest request{"Phone", "ios", "0.4.0", std::vector{RemoteScope::Observe}};
    ASSERT_TRUE(run(send_envelope(*link->socket, link->crypto, write_pair_request(request))));
    auto got = join(accepted);
    ASSERT_TRUE(got) << got.error().text();
    auto& pairing = std::get<PairingLink>(*got);
    EXPECT_EQ(pairing.request, request);
    EXPECT_EQ(pairing.generation, 7u);
    EXPECT_EQ(pairing.via, c.via);
    EXPECT_EQ(pairing.device_key, device.public_key);
    // The host's answer travels back as one envelope.
    ASSERT_TRUE(run(send_envelope(*pairing.socket, pairing.crypto,
                                                     write_pair_result(PairApproved{"host-1", "Office", {}}))));
    auto answer = run(recv_envelope(*link->socket, link->crypto));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<PairApproved>(read_pair_result(*answer).value()));
  }
}

TEST_F(LinkTest, PairingRefusalsAndMismatches) {
  Key32 psk = pairing_psk_from_secret(filled(0x33));
  {
    host.refusal = PairingError{PairingErrorKind::Claimed, {}};
    auto accepted = host_accepts();
    auto link = dial(PairWith{PairVia::Qr, psk, host.me.public_key});
    auto got = join(accepted);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the pairing offer was already used");
    EXPECT_FALSE(link);
    host.refusal.reset();
  }
  {
    // A host that proves another key than the link's.
    host.offer = LinkHost::OfferKey{psk, 1};
    auto accepted = host_accepts();
    auto link = dial(PairWith{PairVia::Qr, psk, filled(0x44)});
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "host key does not match the pairing offer");
    EXPECT_FALSE(join(accepted));
  }
  {
    // A wrong PSK fails the host's read of the third message.
    auto accepted = host_accepts();
    auto link = dial(PairWith{PairVia::Qr, pairing_psk_from_secret(filled(0x34)), std::nullopt});
    auto got = join(accepted);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, RemoteErrorKind::Noise);
  }
  {
    // Text instead of the pairing request.
    auto accepted = host_accepts();
    auto link = dial(PairWith{PairVia::Qr, psk, std::nullopt});
    ASSERT_TRUE(link);
    ASSERT_TRUE(run(link->socket->send_message(true, "{}")));
    auto got = join(accepted);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid frame: expected a binary message");
  }
}

TEST_F(LinkTest, TextAfterTheHandshakeEndsTheHostsLoop) {
  auto hosted = resume_and_host(control_text(RemoteControl::Echo), false, rt::system_clock());
  ASSERT_TRUE(hosted);
  auto* link = &hosted->device;
  auto& hst = hosted->host;
  ASSERT_TRUE(run(link->socket->send_message(true, "hello")));
  // The host says goodbye with a close message.
  auto closed = run(link->socket->recv_message());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, RemoteErrorKind::Closed) << closed.error().text();
  auto end = join(hst.end);
  ASSERT_TRUE(std::holds_alternative<LinkFailed>(end)) << link_end_text(end);
  EXPECT_EQ(std::get<LinkFailed>(end).error.text(), "invalid frame: text after the handshake");
}

TEST_F(LinkTest, NonUtf8FramesEndTheLinkAndControlsNeverReachTheQueue) {
  auto hosted = resume_and_host("first", true, rt::system_clock());
  ASSERT_TRUE(hosted);
  auto* link = &hosted->device;
  auto& hst = hosted->host;
  ASSERT_TRUE(run(send_envelope(*link->socket, link->crypto, control_text(RemoteControl::Echo))));
  // The host answers the echo.
  auto echo = run(recv_envelope(*link->socket, link->crypto));
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, control_text(RemoteControl::Echo));
  ASSERT_TRUE(run(send_envelope(*link->socket, link->crypto, "\xff\xfe")));
  EXPECT_FALSE(run(link->socket->recv_message()));
  auto end = join(hst.end);
  ASSERT_TRUE(std::holds_alternative<LinkFailed>(end)) << link_end_text(end);
  EXPECT_EQ(std::get<LinkFailed>(end).error.text(), "invalid frame: envelope is not UTF-8");
  // Only the frame text was queued.
  EXPECT_EQ(hst.received.try_recv(), "first");
  EXPECT_FALSE(hst.received.try_recv());
}

// Waits (real time) until `clock` has at least `n` timers set.
void await_timers(const rt::SimClock& clock, std::size_t n) {
  for (int i = 0; i < 5000 && clock.pending_timers() < n; ++i) std::this_thread::sleep_for(1ms);
}

// Moves simulated time on in one-second steps, letting the loopback
// traffic each step causes settle in real time.
void advance_by(rt::SimClock& clock, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(LinkTest, EchoesKeepBothSidesAliveAndARevokeReachesTheDevice) {
  rt::SimClock clock;
  host.devices = {paired(device)};
  auto accepted = host_accepts(clock);
  auto link = run(connect_link(address, device, ResumeWith{host.me.public_key}, clock));
  ASSERT_TRUE(link);
  auto dev = start_loop(ex, std::move(link->socket), std::move(link->crypto), std::nullopt, EchoKeepalive{}, clock);
  auto got = join(accepted);
  ASSERT_TRUE(got);
  auto& resumed = std::get<ResumedLink>(*got);
  auto [kick_tx, kick_rx] = rt::channel<KickReason>(1);
  auto hst = start_loop(ex, std::move(resumed.socket), std::move(resumed.crypto), std::move(resumed.first_envelope),
                        KickKeepalive{std::move(kick_rx)}, clock);
  await_timers(clock, 2);  // one timer on each side
  advance_by(clock, 40);
  EXPECT_FALSE(dev.end.is_finished());
  EXPECT_FALSE(hst.end.is_finished());
  ASSERT_EQ(kick_tx.try_send(KickReason::Revoke), rt::TrySend::sent);
  EXPECT_TRUE(std::holds_alternative<LinkKicked>(join(hst.end)));
  EXPECT_TRUE(std::holds_alternative<LinkRevoked>(join(dev.end)));
}

TEST_F(LinkTest, AHostHearingNothingFor25SecondsEndsSilent) {
  rt::SimClock clock;
  auto hosted = resume_and_host(control_text(RemoteControl::Echo), true, clock);
  ASSERT_TRUE(hosted);
  auto* link = &hosted->device;
  auto& hst = hosted->host;
  // The first echo is answered; nothing else comes.
  ASSERT_TRUE(run(recv_envelope(*link->socket, link->crypto)));
  await_timers(clock, 1);
  clock.advance(24s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(hst.end.is_finished());
  clock.advance(1s);
  auto closed = run(link->socket->recv_message());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, RemoteErrorKind::Closed);
  EXPECT_TRUE(std::holds_alternative<LinkSilent>(join(hst.end)));
}

TEST_F(LinkTest, TheSetupDeadlineEndsAStalledAccept) {
  rt::SimClock clock;
  auto accepted = host_accepts(clock);
  // A TCP connection that never upgrades.
  tcp::socket idle(ex);
  idle.connect(acceptor.local_endpoint());
  await_timers(clock, 1);
  clock.advance(10s);
  auto got = join(accepted);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "timed out");
}

TEST_F(LinkTest, AnAbortedLoopStopsItsPartsAndDropsTheConnection) {
  auto hosted = resume_and_host(control_text(RemoteControl::Echo), false, rt::system_clock());
  ASSERT_TRUE(hosted);
  hosted->host.end.abort();
  EXPECT_FALSE(rt::block_on(runtime, hosted->host.end.join()));
  // The parts let go of the socket: the device sees the connection end.
  auto next = run(hosted->device.socket->recv_message());
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().kind == RemoteErrorKind::Closed || next.error().kind == RemoteErrorKind::WebSocket)
      << next.error().text();
}

TEST_F(LinkTest, NoKeyMaterialReachesTheLogOrAnErrorText) {
  log.clear();
  Key32 secret = filled(0x5a);
  std::uint64_t code = 0x0FEDCBA98765432;
  std::vector<std::string> errors;
  auto note = [&](const auto& result) {
    if (!result) errors.push_back(result.error().text());
  };
  for (bool right_psk : {true, false}) {
    for (PairVia via : {PairVia::Qr, PairVia::Code}) {
      Key32 psk = via == PairVia::Qr ? pairing_psk_from_secret(secret) : pairing_psk_from_code(code);
      host.offer = LinkHost::OfferKey{psk, 1};
      auto accepted = host_accepts();
      auto link = dial(PairWith{via, right_psk ? psk : filled(0x77), std::nullopt});
      note(link);
      if (link) note(run(send_envelope(*link->socket, link->crypto, write_pair_request({"n", "p", "1", {}}))));
      note(join(accepted));
    }
  }
  host.devices = {};
  auto accepted = host_accepts();
  note(dial(ResumeWith{host.me.public_key}));
  note(join(accepted));
  ASSERT_FALSE(errors.empty());

  std::vector<std::string> secrets = {
      to_hex(as_view(host.me.private_key)), encode_key(host.me.private_key),
      to_hex(as_view(device.private_key)),  encode_key(device.private_key),
      to_hex(as_view(secret)),              encode_key(secret),
      to_hex(as_view(pairing_psk_from_secret(secret))), encode_key(pairing_psk_from_secret(secret)),
      to_hex(as_view(pairing_psk_from_code(code))),     encode_key(pairing_psk_from_code(code)),
      format_code(code), std::to_string(code),
  };
  auto lines = log.lines();
  for (const auto& s : secrets) {
    for (const auto& line : lines) EXPECT_EQ(line.find(s), std::string::npos) << line;
    for (const auto& e : errors) EXPECT_EQ(e.find(s), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace tessarin::remote
