// The link against a peer in another process, over a real WebSocket on
// loopback: each side of a resume and of a pairing. Every case runs against
// tests/remote/link_peer (this engine's link) and against link_peer.py, the
// same program written apart on python3-dissononce and python3-websockets.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/keys.hpp"
#include "remote/link.hpp"
#include "remote/offer.hpp"
#include "support/child_process.hpp"
#include "support/remote_link.hpp"

namespace tessarin::remote {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Key32 filled(std::uint8_t b) { return test::filled_key(b); }

// Keys reach the child as command-line arguments, so both sides of a case start from the same key
// bytes written as hex.
std::string hex(const Key32& k) { return to_hex(as_view(k)); }

// Gives only the lengths of the texts for a failure message: {"first", ""} becomes "5 0 ". Texts
// here run up to 250,000 bytes, too long to print.
std::string sizes(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += std::to_string(t.size()) + " ";
  return out;
}

// The command that starts a peer, before its own arguments.
struct Peer {
  // Ends up in the test's name through peer_name, so it must be unique in the table and made of
  // letters and digits, as GoogleTest asks of parameter names.
  std::string name;
  std::vector<std::string> command;
};

// One row for each implementation under test. The C++ peer is a built binary, while the Python one
// is run by the system interpreter straight from the source tree.
const Peer peers[] = {
    {"Cpp", {test::built_program("link_peer")}},
    {"Python", {"/usr/bin/python3", std::string(TESSARIN_SOURCE_DIR) + "/tests/remote/link_peer.py"}},
};

// Runs each case once per row of the table: GetParam() picks which peer program is started, and
// nothing else in a case depends on it. HostHere builds on the same keys and runtime.
class PeerProcess : public ::testing::TestWithParam<Peer> {
protected:
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::Executor ex = runtime.executor();
  // Fixed private keys make both public keys known before any process starts. A case can therefore
  // hand the child one side's private key and the other's public key on its command line.
  Identity host = Identity::from_private_key(filled(0x31));
  Identity device = Identity::from_private_key(filled(0x32));

  // Puts the case's arguments behind the peer's own command, so for Python the script path stays
  // ahead of them.
  std::vector<std::string> peer(std::vector<std::string> args) const {
    std::vector<std::string> all = GetParam().command;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) { return info.param.name; }

// The child listens and reports its port as a line of output. The whole exchange then happens
// inside the callback for that line, and the child's closing "ended" line tells how the host side
// saw the session finish.
TEST_P(PeerProcess, AHostInAnotherProcessEchoesAResumedDevice) {
  // Frames, an empty envelope, one of two fragments, and the echo control
  // (which the host answers with its own).
  const std::vector<std::string> texts = {"first", R"({"id":1,"method":"EngineInfo"})", "",
                                          std::string(65519, 'f'), control_text(RemoteControl::Echo)};
  std::vector<std::string> replies;
  std::string ended;
  // The child gets the host's private key and the one device key it may accept; this process dials
  // with the matching device identity and knows only the host's public key.
  test::run_child_until(peer({"host", hex(host.private_key), hex(device.public_key), "resume"}),
                        [&](std::string_view line) {
                          // The prefix is five characters long, so substr(5) is the bare port
                          // number, which the child learns only once it listens. Dialling before
                          // this line arrives would have no address to go to.
                          if (line.starts_with("port ")) {
                            std::string address = "127.0.0.1:" + std::string(line.substr(5));
                            auto link = rt::block_on(runtime, connect_link(address, device, ResumeWith{host.public_key},
                                                                           rt::system_clock()));
                            // There are two layers: the outer one says whether the task ran to its
                            // end, the inner one whether the link came up. It is EXPECT with an
                            // explicit return because GoogleTest's ASSERT macros return void and
                            // can't be used in a lambda that returns bool.
                            EXPECT_TRUE(link && *link);
                            if (!link || !*link) return true;
                            auto& c = **link;
                            // Strictly one envelope out, then one back, so replies[i] belongs to
                            // texts[i] and a lost or doubled echo shifts everything after it.
                            for (const std::string& text : texts) {
                              EXPECT_TRUE(rt::block_on(runtime, send_envelope(*c.socket, c.crypto, text)).value());
                              auto reply = rt::block_on(runtime, recv_envelope(*c.socket, c.crypto)).value();
                              // No sent text is "?", so a missing envelope makes the comparison at
                              // the end fail instead of ending the loop early.
                              replies.push_back(reply.value_or("?"));
                            }
                            // Closing from this side is what ends the child's session, and the
                            // child must report it as "closed" and not as an error.
                            rt::block_on(runtime, c.socket->close());
                          }
                          if (line.starts_with("ended ")) ended = line.substr(6);
                          return false;
                        });
  // Compared whole; on a failure only the sizes are shown.
  EXPECT_TRUE(replies == texts) << sizes(replies) << " against " << sizes(texts);
  EXPECT_EQ(ended, "closed");
}

// The child is told of a device key made of 0x99 bytes, while this process dials as the 0x32
// identity. The handshake can be well formed, but the key it proves is not on the host's list.
TEST_P(PeerProcess, AHostInAnotherProcessRefusesAnUnknownDevice) {
  std::string ended, device_error;
  test::run_child_until(peer({"host", hex(host.private_key), hex(filled(0x99)), "resume"}), [&](std::string_view line) {
    if (line.starts_with("port ")) {
      auto link = rt::block_on(runtime, connect_link("127.0.0.1:" + std::string(line.substr(5)), device,
                                                     ResumeWith{host.public_key}, rt::system_clock()));
      // Here the task must finish while the link inside it fails. A link that came up would leave
      // device_error empty and fail the last check too.
      EXPECT_TRUE(link && !*link);
      if (link && !*link) device_error = link->error().text();
    }
    if (line.starts_with("ended ")) ended = line.substr(6);
    return false;
  });
  EXPECT_EQ(ended, "unknown device");
  // The exact reason is pinned on the host's side only; the device just has to get some error
  // text.
  EXPECT_FALSE(device_error.empty());
}

TEST_P(PeerProcess, AHostInAnotherProcessPairsADeviceByLinkAndByCode) {
  const Key32 secret = filled(0x51);
  // The two halves of one pairing: what the hosting child is told on its command line, and what
  // this process dials with. They share nothing but the secret or code.
  struct Case {
    std::vector<std::string> host_args;
    PairWith dial;
  };
  // The child gets the code as text and this side as a number, so the keys agree only if the child
  // decodes it the same way. At five bits a character, 04HM is 0, 4, 17, 20, which is 0x01234, the
  // top twenty bits of the number. The Qr row also gives the host's key to check; the Code row has
  // none to give.
  const Case cases[] = {
      {{"qr", hex(secret)}, PairWith{PairVia::Qr, pairing_psk_from_secret(secret), host.public_key}},
      {{"code", "04HM-ASW9-NF6Y"}, PairWith{PairVia::Code, pairing_psk_from_code(0x0123456789ABCDE), std::nullopt}},
  };
  for (const Case& c : cases) {
    // The "-" stands where the resume cases pass a device key, as a host that is pairing has no
    // known device yet.
    std::vector<std::string> args = {"host", hex(host.private_key), "-", "pair"};
    args.insert(args.end(), c.host_args.begin(), c.host_args.end());
    std::string result, ended;
    test::run_child_until(peer(args), [&](std::string_view line) {
      if (line.starts_with("port ")) {
        auto link = rt::block_on(runtime, connect_link("127.0.0.1:" + std::string(line.substr(5)), device, c.dial,
                                                       rt::system_clock()));
        EXPECT_TRUE(link && *link);
        if (!link || !*link) return true;
        auto& l = **link;
        // The scopes are asked for as review, then observe, while the expected answer lists
        // observe first. The reply therefore can't be a plain copy of the request's order.
        PairRequest request{"Tablet", "android", "0.4.0", std::vector<RemoteScope>{RemoteScope::Review, RemoteScope::Observe}};
        // After the handshake the device speaks first: the request goes out, and only then is
        // there a result to read.
        EXPECT_TRUE(rt::block_on(runtime, send_envelope(*l.socket, l.crypto, write_pair_request(request))).value());
        result = rt::block_on(runtime, recv_envelope(*l.socket, l.crypto)).value().value_or("?");
      }
      if (line.starts_with("ended ")) ended = line.substr(6);
      return false;
    });
    // Compared as exact text, so the names and the order of the JSON members are part of what both
    // peer programs must agree on.
    EXPECT_EQ(result, R"({"status":"approved","deviceId":"peer-host","hostName":"Peer Host","grantedScopes":["observe","review"]})");
    EXPECT_EQ(ended, "paired Tablet");
  }
}

// This process hosts; the child is the device.
class HostHere : public PeerProcess {
protected:
  // What accept_link consults for its decisions. Each case sets the offer or the device list here
  // before it accepts a connection.
  test::FakeLinkHost state;
  // Port 0 lets the system choose a free port, so parallel runs don't collide. The socket already
  // listens when the fixture is built, so a child that connects early waits in the backlog.
  tcp::acceptor acceptor{ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Must stay declared after the acceptor: members are initialised in order, and this one reads
  // the port the acceptor was given.
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  HostHere() { state.me = host; }

  // Accepts one connection; a pairing device is approved with its
  // requested scopes, a resumed one has its first frame echoed.
  rt::JoinHandle<RemoteResult<AcceptedLink>> accept_one() {
    // The coroutine uses the fixture through this, so a case has to join the returned handle
    // before it ends.
    return rt::spawn(ex, [this]() -> rt::Awaitable<RemoteResult<AcceptedLink>> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto link = co_await accept_link(std::move(socket), state, rt::system_clock());
      if (!link) co_return link;
      if (auto* pairing = std::get_if<PairingLink>(&*link)) {
        // The value_or covers a request without scopes: it is granted an empty list, which the
        // child then prints as "grantedScopes":[].
        auto answer = write_pair_result(
            PairApproved{"host-here", "Host Here", pairing->request.requested_scopes.value_or(std::vector<RemoteScope>{})});
        auto sent = co_await send_envelope(*pairing->socket, pairing->crypto, answer);
        if (!sent) co_return remote_fail(sent.error());
      } else {
        // The first envelope was already read while the link was accepted. The echo sends that
        // stored text; a further receive here would wait for a second message.
        auto& resumed = std::get<ResumedLink>(*link);
        auto sent = co_await send_envelope(*resumed.socket, resumed.crypto, resumed.first_envelope);
        if (!sent) co_return remote_fail(sent.error());
      }
      co_return link;
    });
  }

  // Starts the child as a device and blocks until it has ended, returning the last line it
  // printed. accept_one must be called first, since otherwise nobody would answer the child while
  // this waits.
  std::string run_peer(std::vector<std::string> args) {
    std::string out;
    args.insert(args.begin(), {"device", hex(device.private_key), address});
    test::run_child_until(peer(std::move(args)), [&](std::string_view line) {
      out = line;
      return false;
    });
    return out;
  }
};

TEST_P(HostHere, ADeviceInAnotherProcessPairsByLinkAndByCode) {
  Key32 secret = filled(0x41);
  struct Case {
    std::vector<std::string> args;
    Key32 psk;
    PairVia via;
  };
  // The code is given in lower case and with spaces this time, yet must lead to the same key as
  // the number beside it. So the child has to ignore case and grouping.
  const Case cases[] = {
      {{"pair", "qr", hex(secret), hex(host.public_key)}, pairing_psk_from_secret(secret), PairVia::Qr},
      {{"pair", "code", "04hm asw9 nf6y"}, pairing_psk_from_code(0x0123456789ABCDE), PairVia::Code},
  };
  for (const Case& c : cases) {
    // The 3 is an arbitrary generation that must come back in the accepted link, showing which
    // offer the device used.
    state.offer = LinkHost::OfferKey{c.psk, 3};
    auto accepted = accept_one();
    EXPECT_EQ(run_peer(c.args), R"(result {"status":"approved","deviceId":"host-here","hostName":"Host Here","grantedScopes":[]})");
    auto got = rt::block_on(runtime, accepted.join()).value();
    ASSERT_TRUE(got) << got.error().text();
    const auto& pairing = std::get<PairingLink>(*got);
    EXPECT_EQ(pairing.request.name, "Peer Device");
    EXPECT_EQ(pairing.via, c.via);
    EXPECT_EQ(pairing.generation, 3u);
    // The child was given only its private key, so this public key can have come to the host only
    // through the handshake.
    EXPECT_EQ(pairing.device_key, device.public_key);
  }
}

TEST_P(HostHere, ADeviceInAnotherProcessResumesAndChecksTheHostKey) {
  // The id "child" is attached to the key here and must come back in the resumed link, which shows
  // the device was found by its key.
  state.devices = {test::paired_device("child", device.public_key)};
  // Two fragments each way.
  const std::string text = "hello" + std::string(65514, '.');
  auto accepted = accept_one();
  EXPECT_TRUE(run_peer({"resume", hex(host.public_key), text}) == "echoed " + text);
  auto got = rt::block_on(runtime, accepted.join()).value();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::get<ResumedLink>(*got).device.id, "child");

  // A pairing link whose host key is not this host's.
  Key32 secret = filled(0x42);
  // The pairing key is right on both sides and only the host key given to the child differs, so
  // the refusal comes from the host key check alone.
  state.offer = LinkHost::OfferKey{pairing_psk_from_secret(secret), 4};
  auto refused = accept_one();
  EXPECT_EQ(run_peer({"pair", "qr", hex(secret), hex(filled(0x43))}), "failed host key does not match the pairing offer");
  // The host's side has to end with an error as well, and not hang waiting for a request from a
  // device that has left.
  EXPECT_FALSE(rt::block_on(runtime, refused.join()).value());
}

TEST_P(HostHere, AnUnknownOrRevokedDeviceInAnotherProcessIsDroppedBeforeTheHostAnswers) {
  struct Case {
    const char* what;
    std::vector<api::PairedDevice> devices;
  };
  // The first row has no entry for the child's key. The second has the right key with the revoked
  // flag set, so only the flag can cause the refusal.
  const Case cases[] = {
      {"unknown", {test::paired_device("other", filled(0x77))}},
      {"revoked", {test::paired_device("child", device.public_key, /*revoked=*/true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state.devices = c.devices;
    auto accepted = accept_one();
    // The device learns nothing but that the connection closed; the reason, the same text for both
    // rows, is seen only in the host's result.
    EXPECT_EQ(run_peer({"resume", hex(host.public_key), "hello"}), "failed connection closed");
    auto got = rt::block_on(runtime, accepted.join()).value();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "unknown device");
  }
}

// Both directions rekey many times, inside envelopes and between them, with
// the Python peer's budget lowered to the device's: every echo reads back
// only if both sides rekey after the same message and keep the nonce.
TEST(PythonPeer, RekeyingAgreesBothWays) {
  // Both sides must use the same number, or one would change keys before the other and the next
  // message would not decrypt. Three texts of about 30,000 bytes stay below it and a fourth goes
  // over.
  constexpr std::uint64_t budget = 100'000;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  Identity host = Identity::from_private_key(filled(0x41));
  Identity device = Identity::from_private_key(filled(0x42));
  std::vector<std::string> texts;
  // Each text has its own length and letter, from 30,000 times 'a' to 30,011 times 'l', so an echo
  // of the wrong text can't pass.
  for (int i = 0; i < 12; ++i) texts.emplace_back(30'000 + i, static_cast<char>('a' + i));
  texts.emplace_back(250'000, 'z');  // four fragments, a rekey among them
  texts.emplace_back("after");
  std::uint64_t carried = 0;
  std::vector<std::string> replies;
  std::string ended;
  // The env program sets the budget for this child alone and leaves the test's own environment as
  // it was.
  test::run_child_until({"/usr/bin/env", "LINK_PEER_REKEY_BUDGET=" + std::to_string(budget), "/usr/bin/python3",
                         std::string(TESSARIN_SOURCE_DIR) + "/tests/remote/link_peer.py", "host",
                         hex(host.private_key), hex(device.public_key), "resume"},
                        [&](std::string_view line) {
                          if (line.starts_with("port ")) {
                            auto link = rt::block_on(runtime, connect_link("127.0.0.1:" + std::string(line.substr(5)),
                                                                           device, ResumeWith{host.public_key},
                                                                           rt::system_clock()));
                            EXPECT_TRUE(link && *link);
                            if (!link || !*link) return true;
                            auto& c = **link;
                            // Set before the first envelope, so that this side never sends under
                            // its default budget while the child already uses the lower one.
                            c.crypto.set_rekey_budget(budget);
                            for (const std::string& text : texts) {
                              EXPECT_TRUE(rt::block_on(runtime, send_envelope(*c.socket, c.crypto, text)).value());
                              auto reply = rt::block_on(runtime, recv_envelope(*c.socket, c.crypto));
                              replies.push_back(reply && *reply ? **reply : "?");
                              // After a failed receive the two sides may no longer agree on keys,
                              // so going on would only add failures that follow from the first.
                              if (!reply || !*reply) break;
                            }
                            carried = c.crypto.bytes_sent();
                            rt::block_on(runtime, c.socket->close());
                          }
                          if (line.starts_with("ended ")) ended = line.substr(6);
                          return false;
                        });
  EXPECT_TRUE(replies == texts) << sizes(replies) << " against " << sizes(texts);
  // The twelve texts alone come to 360,066 bytes, so a counter that never went back would stand
  // far above the budget.
  EXPECT_LT(carried, budget) << "the counter starts again at each rekey";
  EXPECT_EQ(ended, "closed");
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerProcess, ::testing::ValuesIn(peers), peer_name);
// HostHere needs its own line although it derives from PeerProcess: GoogleTest instantiates by
// suite, and reports a parameterised suite that was left out.
INSTANTIATE_TEST_SUITE_P(Peers, HostHere, ::testing::ValuesIn(peers), peer_name);

}  // namespace
}  // namespace tessarin::remote
