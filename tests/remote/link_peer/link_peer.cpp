// One side of a remote link as a program of its own, for the tests that
// meet a peer in another process.
//
//   link_peer host <private hex> <device public hex> resume
//   link_peer host <private hex> - pair qr <secret hex>
//   link_peer host <private hex> - pair code <code text>
//       listens on 127.0.0.1, prints "port N", takes one connection; a
//       resumed device has every frame text echoed back until it closes; a
//       pairing device is approved. Prints "ended <how>" and exits 0.
//   link_peer device <private hex> <address> resume <host public hex> <text>...
//   link_peer device <private hex> <address> pair qr <secret hex> <host public hex>
//   link_peer device <private hex> <address> pair code <code text>
//       resume: sends each <text> and prints "echoed <reply>" for each;
//       pair: sends a request and prints "result <PairResult JSON>".
// tests/remote/link_peer.py is the same program written apart from the
// engine, on python3-dissononce.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/link.hpp"
#include "remote/offer.hpp"
#include "support/remote_link.hpp"

using namespace tessarin;
using namespace tessarin::remote;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "link_peer: %s\n", why.c_str());
  std::exit(2);
}

Key32 hex_key(std::string_view hex) {
  if (hex.size() != 64) die("a key is 64 hexadecimal digits");
  Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

rt::Awaitable<void> echo_frames(rt::Receiver<std::string> in, rt::Sender<std::string> out) {
  while (auto text = co_await in.recv())
    if (!co_await out.send(std::move(*text))) break;
}

int run_host(rt::Runtime& runtime, int argc, char** argv) {
  if (argc < 5) die("host needs a key, a device key and a mode");
  test::FakeLinkHost host;
  host.me = Identity::from_private_key(hex_key(argv[2]));
  std::string_view mode = argv[4];
  if (mode == "resume") {
    host.devices = {test::paired_device("peer-device", hex_key(argv[3]))};
  } else if (mode == "pair" && argc >= 7) {
    std::string_view via = argv[5];
    if (via == "qr") host.offer = LinkHost::OfferKey{pairing_psk_from_secret(hex_key(argv[6])), 1};
    else if (auto code = parse_code(argv[6])) host.offer = LinkHost::OfferKey{pairing_psk_from_code(*code), 1};
    else die(code.error().text());
  } else {
    die("unknown host mode");
  }
  auto ex = runtime.executor();
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  auto accepted = rt::block_on(runtime, [&]() -> rt::Awaitable<RemoteResult<AcceptedLink>> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto link = co_await accept_link(std::move(socket), host, rt::system_clock());
    co_return link;
  }());
  if (!accepted) die("accept task failed");
  if (!*accepted) {
    std::printf("ended %s\n", accepted->error().text().c_str());
    return 0;
  }
  if (auto* pairing = std::get_if<PairingLink>(&**accepted)) {
    auto answer = write_pair_result(PairApproved{"peer-host", "Peer Host", normalize_scopes(pairing->request.requested_scopes.value_or(std::vector<RemoteScope>{}))});
    auto sent = rt::block_on(runtime, send_envelope(*pairing->socket, pairing->crypto, answer));
    std::printf("ended paired %s\n", pairing->request.name.c_str());
    return sent && *sent ? 0 : 1;
  }
  auto& resumed = std::get<ResumedLink>(**accepted);
  auto [to_link, outgoing] = rt::channel<std::string>(link_queue_texts);
  auto [inbound, from_link] = rt::channel<std::string>(link_queue_texts);
  auto [kicks_tx, kicks] = rt::channel<KickReason>(1);
  auto echo = rt::spawn(ex, echo_frames(std::move(from_link), std::move(to_link)));
  LinkRun run{std::move(resumed.socket), std::move(resumed.crypto), std::move(resumed.first_envelope),
              std::move(outgoing), std::move(inbound), KickKeepalive{std::move(kicks)}};
  auto end = rt::block_on(runtime, run_link(std::move(run), rt::system_clock()));
  (void)rt::block_on(runtime, echo.join());
  std::printf("ended %s\n", end ? link_end_text(*end).c_str() : "aborted");
  return 0;
}

int run_device(rt::Runtime& runtime, int argc, char** argv) {
  if (argc < 6) die("device needs a key, an address and a mode");
  Identity me = Identity::from_private_key(hex_key(argv[2]));
  std::string address = argv[3];
  std::string_view mode = argv[4];
  DialMode dial;
  std::vector<std::string> texts;
  if (mode == "resume" && argc >= 7) {
    dial = ResumeWith{hex_key(argv[5])};
    texts.assign(argv + 6, argv + argc);
  } else if (mode == "pair" && argc >= 7 && std::string_view(argv[5]) == "qr") {
    dial = PairWith{PairVia::Qr, pairing_psk_from_secret(hex_key(argv[6])),
                    argc >= 8 ? std::optional(hex_key(argv[7])) : std::nullopt};
  } else if (mode == "pair" && argc >= 7) {
    auto code = parse_code(argv[6]);
    if (!code) die(code.error().text());
    dial = PairWith{PairVia::Code, pairing_psk_from_code(*code), std::nullopt};
  } else {
    die("unknown device mode");
  }
  auto link = rt::block_on(runtime, connect_link(address, me, dial, rt::system_clock()));
  if (!link || !*link) {
    std::printf("failed %s\n", link ? link->error().text().c_str() : "task");
    return 0;
  }
  auto& c = **link;
  if (mode != "resume") texts = {write_pair_request({"Peer Device", "linux", "0.4.0", {}})};
  for (const std::string& envelope : texts) {
    auto sent = rt::block_on(runtime, send_envelope(*c.socket, c.crypto, envelope));
    if (!sent || !*sent) die("sending failed");
    auto reply = rt::block_on(runtime, recv_envelope(*c.socket, c.crypto));
    if (!reply || !*reply) die("no reply");
    std::printf("%s %s\n", mode == "resume" ? "echoed" : "result", (*reply)->c_str());
  }
  // No closing handshake: the test's side may not read any more.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("host or device?");
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::string_view side = argv[1];
  int rc = side == "host" ? run_host(runtime, argc, argv) : side == "device" ? run_device(runtime, argc, argv) : 2;
  std::fflush(stdout);
  return rc;
}
