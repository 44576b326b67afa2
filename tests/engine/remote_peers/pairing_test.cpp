// Pairing this device with a real remote host on loopback through
// AddRemoteHost: by link and by typed code, the "waiting" report with the
// host's fingerprint, the stored host and its connection, the failure
// texts, a typed code that would take over another host's entry, and the
// params' checks.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/remote_peers/pairing_client.hpp"
#include "host_methods.hpp"
#include "fake_host.hpp"
#include "remote/host.hpp"
#include "remote/keys.hpp"
#include "remote/listener.hpp"
#include "support/fake_rpc_handler.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using testing::parsed;

// Runs both sides of a pairing in one process: a real host listening on loopback, and the device's
// RemotePeers. The test thread plays both users in turn, calling AddRemoteHost for the device and
// approving or rejecting on the host. Each RPC is driven with block_on, so a helper returns only
// when its answer is there.
struct Pairing : ::testing::Test {
  test::LogCapture& log = test::LogCapture::instance("info");
  // Declared before the host, the listener and the peers, so it is destroyed after them: members
  // go in reverse order.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  // Two data folders, so the host's identity and the device's paired-host list never share a file.
  test::TempDir host_dir, device_dir;
  std::shared_ptr<remote::RemoteHost> host;
  std::unique_ptr<remote::RemoteListener> listener;
  std::string address;
  // Stays null until open_device(), which lets a test prepare device_dir first.
  std::shared_ptr<RemotePeers> peers;

  // A failed ASSERT returns at once and leaves the later members null, and TearDown still runs
  // then, which is why it tests each pointer.
  void SetUp() override {
    auto opened = remote::RemoteHost::open(host_dir.path(), "host-a", "Office", std::make_shared<test::FakeRpcHandler>(),
                                           rt::system_clock());
    ASSERT_TRUE(opened) << opened.error().text();
    host = *opened;
    // Port 0 lets the system choose a free port, so the address can only be read back from the
    // listener once it has started.
    auto started = rt::block_on(runtime, remote::RemoteListener::start(remote::parse_bind("127.0.0.1").value(), 0, host));
    ASSERT_TRUE(started);
    listener = std::move(*started);
    address = remote::endpoint_text(listener->addrs().at(0));
  }
  // Kept out of SetUp: a test that seeds the paired-host list has to write the file before this
  // runs.
  void open_device() {
    peers = RemotePeers::open(PeersConfig{.data_dir = device_dir.path(),
                                          .device_id = "device-b",
                                          .device_name = "Laptop",
                                          .platform = "linux",
                                          .executor = runtime.executor(),
                                          .clock = rt::system_clock()});
    peers->start_paired_host_connections();
  }
  // Stops the device first, then the listener so that no new connection comes in, and the host
  // last.
  void TearDown() override {
    if (peers) (void)rt::block_on(runtime, peers->stop());
    if (listener) (void)rt::block_on(runtime, listener->stop());
    if (host) {
      // Waiting for the connections to end keeps them from outliving the runtime and the temp
      // folders, which are destroyed after TearDown.
      host->stop();
      (void)rt::block_on(runtime, host->connections_ended());
    }
  }

  // Opens the device on first use. An error in the result means the call itself was refused;
  // otherwise the reply holds a stream, and the pairing's outcome is read from it with
  // next_report().
  rpc::RpcResult<rpc::RpcReply> add(const std::string& params) {
    if (!peers) open_device();
    return rt::block_on(runtime, testing::call_method(peers, std::string("AddRemoteHost"), parsed(params))).value();
  }
  // Gives "stream" when the call was accepted, so a comparison with an expected error fails with
  // readable text instead of reading an error that isn't there.
  std::string error_of(const std::string& params) {
    auto r = add(params);
    return r ? "stream" : r.error().text();
  }
  // Blocks until the stream has something to tell: an item comes back as its JSON, a failed stream
  // as "err: " and the text, a finished one as "end". A reply that is no stream makes std::get
  // throw.
  std::string next_report(rpc::RpcReply& reply) {
    auto& stream = *std::get<rpc::ReplyStreamPtr>(reply);
    auto step = rt::block_on(runtime, stream.next()).value();
    if (!step) return "err: " + step.error().text();
    return *step ? json::write(**step) : "end";
  }
  // The last report, after any "waiting" ones.
  std::string final_report(rpc::RpcReply& reply) {
    // Accepts zero or more "waiting" reports. "end" and "err: ..." do not match the prefix either,
    // so the loop also stops when the stream does.
    auto got = next_report(reply);
    while (got.starts_with(R"({"event":"waiting")")) got = next_report(reply);
    return got;
  }
  // The request reaches the host on its own time, so this polls: 500 tries 10 ms apart, about five
  // seconds. An empty id means that none came.
  std::string pending_id() {
    for (int i = 0; i < 500; ++i) {
      if (auto p = host->watch_pairing().get()) return p->request_id;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  // Worked out from the host's own key, so the expected reports hold for whatever identity the
  // host was opened with.
  std::string fingerprint() const { return remote::fingerprint(host->identity().public_key); }
  std::string state_of(std::string_view id) {
    for (const auto& l : peers->host_entries_snapshot())
      if (l.id == id) return l.state;
    return "none";
  }
  // The connection comes up in the background after the pairing is reported, so the state is
  // polled for about five seconds as well.
  bool eventually_connected() {
    for (int i = 0; i < 500; ++i) {
      if (state_of("host-a") == "connected") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The order matters: the device has to be waiting and its request known to the host before there
// is anything to approve.
TEST_F(Pairing, ByLinkTheDeviceWaitsThenIsPairedStoredAndConnected) {
  auto offer = host->begin_pairing({address}).value();
  auto reply = add(R"({"link":")" + offer.link + R"("})");
  ASSERT_TRUE(reply) << reply.error().text();
  // The call passed no address, so the one reported here was read out of the link.
  EXPECT_EQ(next_report(*reply), R"({"event":"waiting","fingerprint":")" + fingerprint() + R"(","address":")" + address + R"("})");
  auto request = pending_id();
  ASSERT_FALSE(request.empty());
  // The name is the device_name from open_device(), as the host's user sees it.
  EXPECT_EQ(host->watch_pairing().get()->name, "Laptop");
  // The two scopes granted here are the ones the device must report below as "observe" and
  // "drive".
  ASSERT_TRUE(host->approve_pairing(request, {api::RemoteScope::Observe, api::RemoteScope::Drive}, true));
  auto paired = parsed(next_report(*reply));
  EXPECT_EQ(json::write(*paired.find("event")), R"("paired")");
  const auto& line = *paired.find("host");
  EXPECT_EQ(json::write(*line.find("id")), R"("host-a")");
  EXPECT_EQ(json::write(*line.find("name")), R"("Office")");
  EXPECT_EQ(json::write(*line.find("fingerprint")), "\"" + fingerprint() + "\"");
  EXPECT_EQ(json::write(*line.find("scopes")), R"(["observe","drive"])");
  // "paired" is the last report; the stream then ends by itself.
  EXPECT_EQ(next_report(*reply), "end");
  // Read from the disk and not through peers, which shows that the pairing was really saved.
  auto stored = testing::read_hosts(device_dir.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].addrs, std::vector<std::string>{address});
  EXPECT_EQ(stored[0].host_key.bytes, host->identity().public_key);
  EXPECT_TRUE(eventually_connected());
  // The link itself never reaches the log.
  EXPECT_TRUE(log.lines_with(offer.link.substr(20)).empty());
}

// Three tries that fail at different points: the host's user declines, the handshake fails, the
// address doesn't answer. The last line checks that none of them stored anything.
TEST_F(Pairing, ByCodeWithTheAddressAndTheFailuresTheUserSees) {
  auto offer = host->begin_pairing({address}).value();
  // A code carries no address, so it is passed next to it.
  auto reply = add(R"({"code":")" + offer.code + R"(","address":")" + address + R"("})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(next_report(*reply).starts_with(R"({"event":"waiting")"));
  ASSERT_TRUE(host->reject_pairing(pending_id()));
  EXPECT_EQ(next_report(*reply), R"({"event":"failed","message":"The other computer declined."})");

  // A wrong code: the host cannot read the last handshake message.
  offer = host->begin_pairing({address}).value();
  // Flipping the lowest bit of the parsed number gives another well-formed code. It passes the
  // params' checks and fails only against the host.
  auto wrong = remote::format_code(remote::parse_code(offer.code).value() ^ 1);
  auto refused = add(R"({"code":")" + wrong + R"(","address":")" + address + R"("})");
  EXPECT_EQ(final_report(*refused),
            R"({"event":"failed","message":"The other computer didn't accept the code. Check it and try again."})");

  // Nothing is expected to listen on port 1. Only the start of the message is compared, because
  // the rest is the connection error's own text.
  auto nowhere = add(R"({"code":")" + offer.code + R"(","address":"127.0.0.1:1"})");
  auto text = final_report(*nowhere);
  EXPECT_TRUE(text.starts_with(R"({"event":"failed","message":"Couldn't reach the computer (127.0.0.1:1: websocket: )")) << text;
  // The file must not even exist: a failed pairing doesn't leave an empty list behind.
  EXPECT_FALSE(std::filesystem::exists(remote::paired_hosts_path(device_dir.path())));
}

// The clash comes to light late: the device still reports "waiting", and the failure follows once
// the host has approved.
TEST_F(Pairing, ATypedCodeCannotTakeOverAnotherHostsEntry) {
  // This device already holds "host-a" with another key.
  auto before = testing::known_host("host-a", {"10.9.9.9:28655"});
  // Written before add() opens the device, so the entry is already there when the pairing starts.
  testing::write_hosts(device_dir.path(), {before});
  auto offer = host->begin_pairing({address}).value();
  auto reply = add(R"({"code":")" + offer.code + R"(","address":")" + address + R"("})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(next_report(*reply).starts_with(R"({"event":"waiting")"));
  // The host agrees, so the refusal that follows is the device's own.
  ASSERT_TRUE(host->approve_pairing(pending_id(), {api::RemoteScope::Observe}, true));
  EXPECT_EQ(next_report(*reply),
            R"({"event":"failed","message":"Another paired computer already has that computer's id with a different key. Remove it before pairing again."})");
  // Compares whole records: the old key and address are kept and no second entry is added.
  EXPECT_EQ(testing::read_hosts(device_dir.path()), std::vector<remote::KnownHost>{before});
}

// Builds its links with format_link, which lets it choose the device id, the expiry and the
// addresses freely. The host has begun no pairing here.
TEST_F(Pairing, ALinkForThisDeviceAnExpiredOneAndOneWithoutAddresses) {
  open_device();
  const remote::Key32 key = host->identity().public_key;
  remote::Key32 secret{};
  // Filler bytes; no offer on the host goes with them.
  secret.fill(7);
  // Five minutes ahead, so expiry cannot be what stops the first and the third link.
  const auto far = remote::unix_seconds(rt::system_clock()) + 300;
  // The link names "device-b", the id this device was opened with. The call itself is refused, so
  // no stream is made.
  EXPECT_EQ(error_of(R"({"link":")" + remote::format_link("device-b", "Me", key, secret, {address}, far) + R"("})"),
            "That link is for this computer.");
  // The expiry is in Unix seconds, so 10 lies in 1970. Unlike a link for this device, an expired
  // one is accepted by the call and fails in the stream.
  auto expired = add(R"({"link":")" + remote::format_link("host-a", "Office", key, secret, {address}, 10) + R"("})");
  ASSERT_TRUE(expired);
  EXPECT_EQ(next_report(*expired),
            R"({"event":"failed","message":"The pairing code expired or was already used. Start pairing again on the other computer."})");
  auto empty = add(R"({"link":")" + remote::format_link("host-a", "Office", key, secret, {}, far) + R"("})");
  // The expected text contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the x in its delimiters.
  if (empty)
    EXPECT_EQ(next_report(*empty), R"x({"event":"failed","message":"Couldn't reach the computer (the link lists no address)"})x");
}

// Each of these must fail in the call itself; error_of() would give "stream" if a pairing had been
// started.
TEST_F(Pairing, ParamsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string params, error;
  };
  // The code is checked before the address: "04HM-ASW9-NF6" comes without an address, yet the
  // error is about its 11 characters. The lower-case code with blanks is accepted, so that case
  // gets as far as the address, where three blanks count as none.
  const std::vector<Case> cases = {
      {"{}", "bad params: pass either a link, or a code and an address"},
      {R"({"link":"tessarin://pair?v=1","code":"04HM-ASW9-NF6Y"})", "bad params: pass either a link, or a code and an address"},
      {R"({"code":"04HM-ASW9-NF6"})", "bad params: invalid pairing offer: the code has 12 characters"},
      {R"({"code":"04HM-ASW9-NF6YY"})", "bad params: invalid pairing offer: the code has 12 characters"},
      {R"({"code":"04HM-ASW9-NF6U"})", "bad params: invalid pairing offer: the code has a character that isn't in it"},
      {R"({"code":"04hm asw9 nf6y","address":"   "})", "bad params: a typed code needs the computer's address"},
      {R"({"link":"https://example.com/pair"})", "bad params: invalid pairing offer: not a tessarin://pair link"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.error) << c.params;
  // Only the prefix is fixed, since the rest describes the wrong JSON type in the reader's words.
  EXPECT_TRUE(error_of(R"({"link":5})").starts_with("bad params: ")) << error_of(R"({"link":5})");
}

// Both adding and removing must refuse while the list can't be parsed, because saving a new list
// would wipe out what the file still holds.
TEST_F(Pairing, AnUnreadableListIsNeverChanged) {
  // An ofstream doesn't create folders. The braces below close the file, so its text is on the
  // disk before error_of() opens the device.
  std::filesystem::create_directories(device_dir.path() / "remote");
  { std::ofstream(remote::paired_hosts_path(device_dir.path())) << "not json"; }
  EXPECT_TRUE(error_of(R"({"code":"04HM-ASW9-NF6Y","address":"127.0.0.1"})")
                  .starts_with("the paired-computer list can't be read, so it won't be changed: "));
  // The failed add has already opened the device, so peers is set here.
  auto removed = rt::block_on(runtime, testing::call_method(peers, std::string("RemoveRemoteHost"),
                                                           parsed(R"({"hostId":"host-a"})"))).value();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().starts_with("the paired-computer list can't be read"));
  // Reads the raw bytes, as the list itself cannot be parsed.
  std::ifstream in(remote::paired_hosts_path(device_dir.path()));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not json");
}

TEST_F(Pairing, ListingAndRemovingPairedHosts) {
  testing::write_hosts(device_dir.path(), {testing::known_host("host-a", {"10.9.9.9:1"})});
  open_device();
  // For methods that answer with one value; std::get throws if the reply is a stream.
  auto call = [&](std::string_view method, std::string params) {
    auto r = rt::block_on(runtime, testing::call_method(peers, std::string(method), parsed(params))).value();
    if (!r) return "err: " + r.error().text();
    return json::write(std::get<json::Value>(*r));
  };
  auto listed = call("ListRemoteHosts", "null");
  // The fingerprint and the state are left out of the comparison: the expected text stops before
  // the one and resumes after it, up to the other.
  EXPECT_TRUE(listed.starts_with(R"({"hosts":[{"id":"host-a","name":"Office","fingerprint":")")) << listed;
  EXPECT_NE(listed.find(R"("scopes":["observe","drive"],"pairedAt":1700000000,"state":)"), std::string::npos) << listed;
  // A host that was never connected has no such field at all, not a null one.
  EXPECT_EQ(listed.find("lastConnectedAt"), std::string::npos);
  EXPECT_EQ(call("RemoveRemoteHost", R"({"hostId":"nobody"})"), "err: no such paired computer");
  EXPECT_TRUE(call("RemoveRemoteHost", "{}").starts_with("err: bad params: ")) << call("RemoveRemoteHost", "{}");
  EXPECT_EQ(call("RemoveRemoteHost", R"({"hostId":"host-a"})"), R"({"ok":true})");
  EXPECT_EQ(call("ListRemoteHosts", "null"), R"({"hosts":[]})");
  // The entry must be gone from the file too, not just from the answer.
  EXPECT_TRUE(testing::read_hosts(device_dir.path()).empty());
  EXPECT_EQ(call("ListNearbyHosts", "null"), R"({"hosts":[]})");
}

TEST(HostAddress, ATypedAddressGetsTheDefaultPortWhenItHasNone) {
  // A port outside 1 to 65535 counts as missing: ":0" and ":99999" both become ":28655". With
  // several colons and no brackets the text is taken as a bare IPv6 address, so "fe80::1" gains
  // brackets before the port is added.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.5", "192.168.1.5:28655"},
      {"192.168.1.5:4000", "192.168.1.5:4000"},
      {"office.local", "office.local:28655"},
      {"office.local:0", "office.local:28655"},
      {"office.local:99999", "office.local:28655"},
      {"fe80::1", "[fe80::1]:28655"},
      {"[fe80::1]", "[fe80::1]:28655"},
      {"[fe80::1]:4000", "[fe80::1]:4000"},
  };
  for (const auto& [typed, completed] : cases) EXPECT_EQ(complete_host_address(typed), completed) << typed;
}

TEST(PairingTexts, EachErrorKindHasItsSentence) {
  using remote::RemoteError;
  using K = remote::RemoteErrorKind;
  // Noise and Closed share a sentence, so a wrong code reads the same whether the handshake fails
  // or the connection just closes. Kinds without a sentence, such as json and websocket, fall back
  // to the error's own text.
  const std::vector<std::pair<RemoteError, std::string>> cases = {
      {RemoteError::noise("x"), "The other computer didn't accept the code. Check it and try again."},
      {RemoteError::of(K::Closed), "The other computer didn't accept the code. Check it and try again."},
      {RemoteError::of(K::HostKeyMismatch), "The computer at that address isn't the one in the link."},
      {RemoteError::offer("the host rejected the pairing"), "The other computer declined."},
      {RemoteError::pairing_error({remote::PairingErrorKind::Claimed, {}}),
       "The pairing code expired or was already used. Start pairing again on the other computer."},
      {RemoteError::json("bad"), RemoteError::json("bad").text()},
      {RemoteError::websocket("reset"), "websocket: reset"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(pairing_failure_text(error), text) << error.text();
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
