// The link against a peer in another process (tests/remote/link_peer):
// each side of a resume and of a pairing, over a real WebSocket on loopback.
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

std::string hex(const Key32& k) { return to_hex(as_view(k)); }

class PeerProcess : public ::testing::Test {
protected:
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::Executor ex = runtime.executor();
  Identity host = Identity::from_private_key(filled(0x31));
  Identity device = Identity::from_private_key(filled(0x32));
  std::string peer = test::built_program("link_peer");
};

TEST_F(PeerProcess, AHostInAnotherProcessEchoesAResumedDevice) {
  std::vector<std::string> replies;
  std::string ended;
  test::run_child_until({peer, "host", hex(host.private_key), hex(device.public_key), "resume"},
                        [&](std::string_view line) {
                          if (line.starts_with("port ")) {
                            std::string address = "127.0.0.1:" + std::string(line.substr(5));
                            auto link = rt::block_on(runtime, connect_link(address, device, ResumeWith{host.public_key},
                                                                           rt::system_clock()));
                            EXPECT_TRUE(link && *link);
                            if (!link || !*link) return true;
                            auto& c = **link;
                            for (std::string text : {"first", R"({"id":1,"method":"EngineInfo"})"}) {
                              EXPECT_TRUE(rt::block_on(runtime, send_envelope(*c.socket, c.crypto, text)).value());
                              auto reply = rt::block_on(runtime, recv_envelope(*c.socket, c.crypto)).value();
                              replies.push_back(reply.value_or("?"));
                            }
                            rt::block_on(runtime, c.socket->close());
                          }
                          if (line.starts_with("ended ")) ended = line.substr(6);
                          return false;
                        });
  EXPECT_EQ(replies, (std::vector<std::string>{"first", R"({"id":1,"method":"EngineInfo"})"}));
  EXPECT_EQ(ended, "closed");
}

TEST_F(PeerProcess, AHostInAnotherProcessRefusesAnUnknownDevice) {
  std::string ended, device_error;
  test::run_child_until({peer, "host", hex(host.private_key), hex(filled(0x99)), "resume"}, [&](std::string_view line) {
    if (line.starts_with("port ")) {
      auto link = rt::block_on(runtime, connect_link("127.0.0.1:" + std::string(line.substr(5)), device,
                                                     ResumeWith{host.public_key}, rt::system_clock()));
      EXPECT_TRUE(link && !*link);
      if (link && !*link) device_error = link->error().text();
    }
    if (line.starts_with("ended ")) ended = line.substr(6);
    return false;
  });
  EXPECT_EQ(ended, "unknown device");
  EXPECT_FALSE(device_error.empty());
}

// This process hosts; the child is the device.
class HostHere : public PeerProcess {
protected:
  test::FakeLinkHost state;
  tcp::acceptor acceptor{ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  HostHere() { state.me = host; }

  // Accepts one connection; a pairing device is approved with its
  // requested scopes, a resumed one has its first frame echoed.
  rt::JoinHandle<RemoteResult<AcceptedLink>> accept_one() {
    return rt::spawn(ex, [this]() -> rt::Awaitable<RemoteResult<AcceptedLink>> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto link = co_await accept_link(std::move(socket), state, rt::system_clock());
      if (!link) co_return link;
      if (auto* pairing = std::get_if<PairingLink>(&*link)) {
        auto answer = write_pair_result(
            PairApproved{"host-here", "Host Here", pairing->request.requested_scopes.value_or(std::vector<RemoteScope>{})});
        auto sent = co_await send_envelope(*pairing->socket, pairing->crypto, answer);
        if (!sent) co_return remote_fail(sent.error());
      } else {
        auto& resumed = std::get<ResumedLink>(*link);
        auto sent = co_await send_envelope(*resumed.socket, resumed.crypto, resumed.first_envelope);
        if (!sent) co_return remote_fail(sent.error());
      }
      co_return link;
    });
  }

  std::string run_peer(std::vector<std::string> args) {
    std::string out;
    args.insert(args.begin(), {peer, "device", hex(device.private_key), address});
    test::run_child_until(args, [&](std::string_view line) {
      out = line;
      return false;
    });
    return out;
  }
};

TEST_F(HostHere, ADeviceInAnotherProcessPairsByLinkAndByCode) {
  Key32 secret = filled(0x41);
  struct Case {
    std::vector<std::string> args;
    Key32 psk;
    PairVia via;
  };
  const Case cases[] = {
      {{"pair", "qr", hex(secret), hex(host.public_key)}, pairing_psk_from_secret(secret), PairVia::Qr},
      {{"pair", "code", "04hm asw9 nf6y"}, pairing_psk_from_code(0x0123456789ABCDE), PairVia::Code},
  };
  for (const Case& c : cases) {
    state.offer = LinkHost::OfferKey{c.psk, 3};
    auto accepted = accept_one();
    EXPECT_EQ(run_peer(c.args), R"(result {"status":"approved","deviceId":"host-here","hostName":"Host Here","grantedScopes":[]})");
    auto got = rt::block_on(runtime, accepted.join()).value();
    ASSERT_TRUE(got) << got.error().text();
    const auto& pairing = std::get<PairingLink>(*got);
    EXPECT_EQ(pairing.request.name, "Peer Device");
    EXPECT_EQ(pairing.via, c.via);
    EXPECT_EQ(pairing.generation, 3u);
    EXPECT_EQ(pairing.device_key, device.public_key);
  }
}

TEST_F(HostHere, ADeviceInAnotherProcessResumesAndChecksTheHostKey) {
  state.devices = {test::paired_device("child", device.public_key)};
  auto accepted = accept_one();
  EXPECT_EQ(run_peer({"resume", hex(host.public_key), "hello"}), "echoed hello");
  auto got = rt::block_on(runtime, accepted.join()).value();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::get<ResumedLink>(*got).device.id, "child");

  // A pairing link whose host key is not this host's.
  Key32 secret = filled(0x42);
  state.offer = LinkHost::OfferKey{pairing_psk_from_secret(secret), 4};
  auto refused = accept_one();
  EXPECT_EQ(run_peer({"pair", "qr", hex(secret), hex(filled(0x43))}), "failed host key does not match the pairing offer");
  EXPECT_FALSE(rt::block_on(runtime, refused.join()).value());
}

}  // namespace
}  // namespace tessarin::remote
