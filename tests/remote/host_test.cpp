// The remote host over real links on loopback, with C++ devices dialling
// its listener: pairing by code and by link with the user's decisions,
// expiry on the simulated clock, re-pairing, resumed sessions calling
// through the scope check, the per-device session limit, revocation that
// lasts, stopping, failed handshakes that block an address or end an offer.
#include <sys/stat.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/host.hpp"
#include "remote/keys.hpp"
#include "remote/listener.hpp"
#include "remote/offer.hpp"
#include "support/fake_rpc_handler.hpp"
#include "support/log_capture.hpp"
#include "support/remote_link.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tessarin::remote {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using S = RemoteScope;

using test::eventually;

// A resumed device with its run loop: frame texts go out on `send` and
// come back on `received`.
struct DeviceSession {
  rt::Sender<std::string> send;
  rt::Receiver<std::string> received;
  rt::JoinHandle<LinkEnd> end;
};

struct HostTest : ::testing::Test {
  test::LogCapture& log = test::LogCapture::instance("trace");
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::Executor ex = runtime.executor();
  test::TempDir dir;
  // Outlives the host, which keeps a reference to its clock.
  rt::SimClock clock;
  std::shared_ptr<test::FakeRpcHandler> inner = std::make_shared<test::FakeRpcHandler>();
  std::shared_ptr<RemoteHost> host;
  std::unique_ptr<RemoteListener> listener;
  std::string address;
  Identity phone = Identity::from_private_key(test::filled_key(0x22));
  Identity laptop = Identity::from_private_key(test::filled_key(0x23));

  template <class T>
  auto run(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work)).value();
  }
  void run(rt::Awaitable<void> work) { (void)rt::block_on(runtime, std::move(work)); }

  void open(const rt::Clock& clock = rt::system_clock(), std::shared_ptr<rpc::RpcHandler> handler = nullptr) {
    auto opened = RemoteHost::open(dir.path(), "host-1", "Office", handler ? handler : inner, clock);
    ASSERT_TRUE(opened) << opened.error().text();
    host = *opened;
    auto bind = parse_bind("127.0.0.1").value();
    auto started = rt::block_on(runtime, RemoteListener::start(bind, 0, host));
    ASSERT_TRUE(started) << started.error().message();
    listener = std::move(*started);
    address = endpoint_text(listener->addrs().at(0));
  }
  void TearDown() override {
    if (listener) run(listener->stop());
    if (host) {
      host->stop();
      run(host->connections_ended());
    }
  }

  PairingOffer begin() {
    auto offer = host->begin_pairing({address});
    EXPECT_TRUE(offer);
    return *offer;
  }

  // Pairs `who` with the offer, by link or code, and gives the host's answer.
  rt::JoinHandle<RemoteResult<PairResult>> pair(const Identity& who, const PairingOffer& offer, PairVia via,
                                                PairRequest request = {"My Phone", "iOS", "1.0", std::nullopt},
                                                const rt::Clock* clock = nullptr) {
    Key32 psk = via == PairVia::Qr ? pairing_psk_from_secret(PairOffer::parse(offer.link).value().secret)
                                   : pairing_psk_from_code(parse_code(offer.code).value());
    std::optional<Key32> expected;
    if (via == PairVia::Qr) expected = host->identity().public_key;
    const rt::Clock& c = clock ? *clock : rt::system_clock();
    return rt::spawn(ex, [=, this, &c]() -> rt::Awaitable<RemoteResult<PairResult>> {
      auto link = co_await connect_link(address, who, PairWith{via, psk, expected}, c);
      if (!link) co_return remote_fail(link.error());
      auto sent = co_await send_envelope(*link->socket, link->crypto, write_pair_request(request));
      if (!sent) co_return remote_fail(sent.error());
      auto answer = co_await recv_envelope(*link->socket, link->crypto);
      if (!answer) co_return remote_fail(answer.error());
      co_return read_pair_result(*answer);
    });
  }
  RemoteResult<PairResult> join(rt::JoinHandle<RemoteResult<PairResult>>& h) {
    return rt::block_on(runtime, h.join()).value();
  }
  std::optional<PendingPairing> wait_pending() {
    std::optional<PendingPairing> seen;
    eventually([&] { return (seen = host->watch_pairing().get()).has_value(); });
    return seen;
  }

  PairedDevice paired_with(const Identity& who, std::vector<RemoteScope> scopes) {
    auto offer = begin();
    auto answer = pair(who, offer, PairVia::Qr);
    auto pending = wait_pending();
    EXPECT_TRUE(pending);
    auto device = host->approve_pairing(pending->request_id, scopes, false);
    EXPECT_TRUE(device) << device.error().text();
    EXPECT_TRUE(join(answer));
    return *device;
  }

  RemoteResult<DeviceSession> resume(const Identity& who, const rt::Clock& clock = rt::system_clock(),
                                     std::optional<std::string> via = std::nullopt) {
    auto link = run(connect_link(via.value_or(address), who, ResumeWith{host->identity().public_key}, clock));
    if (!link) return remote_fail(link.error());
    auto [out_tx, out_rx] = rt::channel<std::string>(link_queue_texts);
    auto [in_tx, in_rx] = rt::channel<std::string>(link_queue_texts);
    LinkRun loop{std::move(link->socket), std::move(link->crypto), std::nullopt, std::move(out_rx), std::move(in_tx),
                 EchoKeepalive{}};
    auto end = rt::spawn(ex, [loop = std::move(loop), &clock]() mutable { return run_link(std::move(loop), clock); });
    return DeviceSession{std::move(out_tx), std::move(in_rx), std::move(end)};
  }
  // One call over the device's link; the server frame's text.
  std::string call(DeviceSession& d, std::string_view frame) {
    EXPECT_TRUE(rt::block_on(runtime, d.send.send(std::string(frame))));
    auto got = run(d.received.recv());
    return got.value_or("<closed>");
  }
  // The next connection to `side` reaches the host as if it came from `ip`
  // (the slot limits count per address).
  tcp::acceptor side{ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string side_address = "127.0.0.1:" + std::to_string(side.local_endpoint().port());
  // `meanwhile` runs once the host has the connection, before its handshake.
  rt::JoinHandle<void> arrive_from(std::string ip, std::function<void()> meanwhile = {}) {
    return rt::spawn(ex, [this, ip, meanwhile]() -> rt::Awaitable<void> {
      auto socket = co_await side.async_accept(asio::use_awaitable);
      tcp::endpoint peer(asio::ip::make_address(ip), 4000);
      auto slot = std::get<HandshakeSlot>(host->slots()->try_handshake(address_key(peer.address())));
      host->spawn_connection(ex, std::move(socket), peer, std::move(slot));
      if (meanwhile) meanwhile();
    });
  }

  std::vector<PairedDevice> stored() { return PairedDeviceStore::load(dir.path()).value().snapshot(); }
};

TEST_F(HostTest, PairingByCodeWaitsForAConfirmedApproval) {
  open();
  auto offer = begin();
  EXPECT_EQ(offer.code.size(), 14u);
  auto answer = pair(phone, offer, PairVia::Code, {"  My\aPhone  ", "iOS", "1.0", std::nullopt});
  auto pending = wait_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->name, "MyPhone");
  EXPECT_EQ(pending->platform, "ios");
  EXPECT_EQ(pending->fingerprint, fingerprint(phone.public_key));
  EXPECT_TRUE(pending->confirm_fingerprint);
  EXPECT_EQ(pending->suggested_scopes, (std::vector{S::Observe, S::Drive, S::Review}));

  auto unconfirmed = host->approve_pairing(pending->request_id, {S::Observe}, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().text(), "confirm that the other device shows this computer's key before approving");
  EXPECT_FALSE(host->approve_pairing("other-id", {S::Observe}, true));
  EXPECT_TRUE(stored().empty());

  auto device = host->approve_pairing(pending->request_id, {S::Drive, S::Observe}, true);
  ASSERT_TRUE(device) << device.error().text();
  auto result = join(answer);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(std::get<PairApproved>(*result), (PairApproved{"host-1", "Office", {S::Observe, S::Drive}}));
  EXPECT_EQ(write_pair_result(*result),
            R"({"status":"approved","deviceId":"host-1","hostName":"Office","grantedScopes":["observe","drive"]})");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0], *device);
  EXPECT_EQ(device->name, "MyPhone");
  EXPECT_EQ(device->public_key.bytes, phone.public_key);
  EXPECT_FALSE(host->watch_pairing().get());

  auto audit = host->audit()->list(std::nullopt);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].event, AuditEvent::Paired);
  EXPECT_EQ(audit[0].detail, "observe, drive");

  // The offer is used up: the same code is refused before the handshake.
  auto again = pair(laptop, offer, PairVia::Code);
  EXPECT_FALSE(join(again));
  EXPECT_FALSE(host->approve_pairing(pending->request_id, {S::Observe}, true));
}

TEST_F(HostTest, EveryWayAWaitingRequestEndsAnswersTheDevice) {
  open();
  struct Case {
    std::string_view what;
    std::function<void(HostTest&, const PendingPairing&)> act;
    std::string_view answer;  // the PairResult text, or "" for none
    std::optional<AuditEvent> audited;
  };
  const Case cases[] = {
      {"reject", [](HostTest& t, const PendingPairing& p) { ASSERT_TRUE(t.host->reject_pairing(p.request_id)); },
       R"({"status":"rejected"})", AuditEvent::PairingRejected},
      {"cancel", [](HostTest& t, const PendingPairing&) { t.host->cancel_pairing(); }, R"({"status":"rejected"})",
       std::nullopt},
      {"begin again", [](HostTest& t, const PendingPairing&) { t.begin(); }, R"({"status":"rejected"})", std::nullopt},
      {"stop", [](HostTest& t, const PendingPairing&) { t.host->stop(); }, R"({"status":"rejected"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = host->audit()->list(std::nullopt).size();
    auto offer = begin();
    auto answer = pair(phone, offer, PairVia::Qr, {"Tablet", "linux", "1.0", std::vector{S::Observe, S::Terminal, S::Admin}});
    auto pending = wait_pending();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->confirm_fingerprint);
    EXPECT_EQ(pending->suggested_scopes, std::vector{S::Observe});
    c.act(*this, *pending);
    auto result = join(answer);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(write_pair_result(*result), c.answer);
    auto audit = host->audit()->list(std::nullopt);
    if (c.audited) {
      ASSERT_EQ(audit.size(), before + 1);
      EXPECT_EQ(audit[0].event, c.audited);
      EXPECT_EQ(audit[0].detail, "Tablet");
      EXPECT_EQ(audit[0].device_id, "");
    } else {
      EXPECT_EQ(audit.size(), before);
    }
    EXPECT_TRUE(eventually([&] { return !host->watch_pairing().get(); }));
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(HostTest, ASecondDeviceOnAClaimedOfferIsRejectedAndADeviceThatLeavesAbandons) {
  open();
  auto offer = begin();
  auto first = pair(phone, offer, PairVia::Qr);
  auto pending = wait_pending();
  ASSERT_TRUE(pending);
  // The claimed offer refuses the handshake itself.
  auto second = pair(laptop, offer, PairVia::Qr);
  EXPECT_FALSE(join(second));
  EXPECT_EQ(host->watch_pairing().get(), pending);

  // The waiting device goes away: its request goes with it.
  first.abort();
  (void)rt::block_on(runtime, first.join());
  ASSERT_TRUE(eventually([&] { return !host->watch_pairing().get(); }));
  auto audit = host->audit()->list(std::nullopt);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].event, AuditEvent::PairingAbandoned);
  EXPECT_FALSE(host->approve_pairing(pending->request_id, {S::Observe}, false));
}

TEST_F(HostTest, RequestsExpireAfter120SecondsAndIdleOffersAfter300) {
  open(clock);
  auto offer = begin();
  auto answer = pair(phone, offer, PairVia::Qr, {"Phone", "ios", "1", std::nullopt}, &clock);
  auto pending = wait_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->expires_at, clock.wall_ms() / 1000 + 120);
  clock.advance(119s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(host->watch_pairing().get());
  clock.advance(1s);
  // A loaded machine may arm the expiry after the step above: time moves
  // on a little at a time until the request has expired.
  for (int i = 0; i < 200 && !answer.is_finished(); ++i) {
    std::this_thread::sleep_for(10ms);
    clock.advance(50ms);
  }
  auto result = join(answer);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(write_pair_result(*result), R"({"status":"expired"})");
  auto audit = host->audit()->list(std::nullopt);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].event, AuditEvent::PairingAbandoned);

  // An offer nobody uses is gone after 300 seconds.
  auto idle = begin();
  clock.advance(299s);
  auto in_time = pair(laptop, idle, PairVia::Qr, {"Laptop", "linux", "1", std::nullopt}, &clock);
  ASSERT_TRUE(wait_pending());
  host->cancel_pairing();
  EXPECT_TRUE(join(in_time));
  auto late_offer = begin();
  clock.advance(300s);
  auto late = pair(laptop, late_offer, PairVia::Qr, {"Laptop", "linux", "1", std::nullopt}, &clock);
  EXPECT_FALSE(join(late));
  // The host logs the refusal as it closes the connection the device has
  // already seen fail.
  EXPECT_TRUE(eventually([&] { return !log.lines_with("no pairing offer is open").empty(); }));
}

TEST_F(HostTest, RepairingAKnownKeyKeepsItsRecordAndARevokedKeyGetsANewOne) {
  open();
  auto first = paired_with(phone, {S::Observe});
  auto again = paired_with(phone, {S::Drive});
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.scopes, std::vector{S::Drive});
  EXPECT_EQ(again.created_at, first.created_at);
  ASSERT_EQ(stored().size(), 1u);

  ASSERT_EQ(host->revoke_device(first.id), true);
  EXPECT_EQ(host->revoke_device(first.id), false);
  auto after_revoke = paired_with(phone, {S::Observe});
  EXPECT_NE(after_revoke.id, first.id);
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].revoked);
  EXPECT_FALSE(list[1].revoked);
}

TEST_F(HostTest, AResumedDeviceCallsThroughItsScopesUntilTheyChange) {
  open();
  auto device = paired_with(phone, {S::Observe});
  auto session = resume(phone);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(call(*session, R"({"id":1,"method":"ListRepos","params":{}})"),
            R"({"id":1,"ok":{"method":"ListRepos"}})");
  EXPECT_EQ(call(*session, R"({"id":2,"method":"OpenTerminal","params":{}})"),
            R"({"id":2,"err":"forbidden: OpenTerminal needs the terminal scope"})");
  EXPECT_EQ(call(*session, R"({"id":3,"method":"Mutate","params":{"op":"deleteChat"}})"),
            R"({"id":3,"err":"forbidden: Mutate needs the drive scope"})");
  EXPECT_EQ(host->live_session_count(device.id), 1u);
  auto view = host->watch_connections().get();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].connections, 1u);
  EXPECT_TRUE(view[0].last_seen_at);

  // An open watch ends once its scope is gone; the session stays.
  EXPECT_EQ(call(*session, R"({"id":4,"method":"WatchChats","params":{}})"), R"({"id":4,"item":{"first":true}})");
  auto updated = host->update_device(device.id, std::nullopt, std::vector{S::Drive});
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(run(session->received.recv()), R"({"id":4,"err":"forbidden: WatchChats needs the observe scope"})");
  EXPECT_EQ(call(*session, R"({"id":5,"method":"ListRepos","params":{}})"),
            R"({"id":5,"err":"forbidden: ListRepos needs the observe scope"})");
  auto changes = host->audit()->list(device.id);
  auto change = std::ranges::find_if(changes, [](const AuditEntry& e) { return e.event.has_value(); });
  ASSERT_NE(change, changes.end());
  EXPECT_EQ(change->event, AuditEvent::AccessChanged);
  EXPECT_EQ(change->detail, "drive");

  // Revoked: the device hears it and the session ends.
  EXPECT_EQ(host->revoke_device(device.id), true);
  EXPECT_TRUE(std::holds_alternative<LinkRevoked>(rt::block_on(runtime, session->end.join()).value()));
  EXPECT_TRUE(eventually([&] { return host->live_session_count(device.id) == 0; }));
  EXPECT_FALSE(resume(phone));
  auto events = host->audit()->list(device.id);
  std::vector<std::optional<AuditEvent>> kinds;
  for (const auto& e : events)
    if (e.event) kinds.push_back(e.event);
  EXPECT_EQ(kinds[0], AuditEvent::Disconnected);
  EXPECT_EQ(kinds[1], AuditEvent::Revoked);
}

TEST_F(HostTest, AFifthSessionOfOneDeviceClosesItsOldest) {
  open();
  auto device = paired_with(phone, {S::Observe});
  // From five addresses: one address holds at most four connections.
  std::vector<DeviceSession> sessions;
  for (int i = 0; i < 4; ++i) {
    auto arrived = arrive_from("10.0.0." + std::to_string(i + 1));
    auto s = resume(phone, rt::system_clock(), side_address);
    ASSERT_TRUE(s);
    // A call makes sure the host has admitted it before the next dials.
    EXPECT_EQ(call(*s, R"({"id":1,"method":"EngineInfo","params":{}})"), R"({"id":1,"ok":{"method":"EngineInfo"}})");
    sessions.push_back(std::move(*s));
  }
  auto arrived = arrive_from("10.0.0.9");
  auto fifth = resume(phone, rt::system_clock(), side_address);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(call(*fifth, R"({"id":1,"method":"EngineInfo","params":{}})"), R"({"id":1,"ok":{"method":"EngineInfo"}})");
  // The oldest is closed without a word; the others stay.
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(rt::block_on(runtime, sessions[0].end.join()).value()));
  EXPECT_EQ(call(sessions[1], R"({"id":2,"method":"EngineInfo","params":{}})"), R"({"id":2,"ok":{"method":"EngineInfo"}})");
  EXPECT_TRUE(eventually([&] { return host->live_session_count(device.id) == 4; }));
  EXPECT_EQ(log.lines_with("remote: closing the device's oldest session").size(), 1u);

  // Stopping ends every session without a revoke and refuses new pairings.
  host->stop();
  for (std::size_t i = 1; i < sessions.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<LinkClosed>(rt::block_on(runtime, sessions[i].end.join()).value()));
  EXPECT_TRUE(eventually([&] { return host->live_session_count(device.id) == 0; }));
}

TEST_F(HostTest, AStopDuringTheHandshakeRefusesTheSessionOfAStillPairedDevice) {
  open();
  auto device = paired_with(phone, {S::Observe});
  const auto audited = host->audit()->list(std::nullopt).size();
  log.clear();
  auto arrived = arrive_from("10.0.0.7", [this] { host->stop(); });
  auto session = resume(phone, rt::system_clock(), side_address);
  // The handshake itself succeeds; the session is refused right after it.
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(rt::block_on(runtime, session->end.join()).value()));
  EXPECT_TRUE(
      eventually([&] { return log.lines_with("remote: device revoked or listener stopped during the handshake").size() == 1; }));
  EXPECT_EQ(host->audit()->list(std::nullopt).size(), audited);
  EXPECT_EQ(host->live_session_count(device.id), 0u);
  EXPECT_FALSE(stored()[0].last_seen_at);
  // A connection after the stop is served as usual.
  auto later = arrive_from("10.0.0.8");
  auto served = resume(phone, rt::system_clock(), side_address);
  ASSERT_TRUE(served);
  EXPECT_EQ(call(*served, R"({"id":1,"method":"EngineInfo","params":{}})"), R"({"id":1,"ok":{"method":"EngineInfo"}})");
}

TEST_F(HostTest, ARevocationThatCannotBeWrittenStillCutsTheDeviceOffAndLastsOnceWritten) {
  open();
  auto device = paired_with(phone, {S::Observe});
  auto other = paired_with(laptop, {S::Observe});
  auto session = resume(phone);
  ASSERT_TRUE(session);
  EXPECT_EQ(call(*session, R"({"id":1,"method":"EngineInfo","params":{}})"), R"({"id":1,"ok":{"method":"EngineInfo"}})");

  // A folder in the file's place makes every write of the list fail.
  const auto file = paired_devices_path(dir.path());
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto revoked = host->revoke_device(device.id);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().text().starts_with("io: ")) << revoked.error().text();
  // Cut off all the same: kicked, and its key no longer resumes.
  EXPECT_TRUE(std::holds_alternative<LinkRevoked>(rt::block_on(runtime, session->end.join()).value()));
  EXPECT_FALSE(resume(phone));

  // The next write of the list, whatever made it, carries the revocation.
  std::filesystem::remove(file);
  ASSERT_TRUE(host->update_device(other.id, "Work laptop", std::nullopt));
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].revoked);
  EXPECT_EQ(host->revoke_device(device.id), false);

  // Revoking again after a failed write retries it.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(host->revoke_device(other.id));
  std::filesystem::remove(file);
  EXPECT_EQ(host->revoke_device(other.id), true);
  EXPECT_TRUE(stored()[1].revoked);

  // After a restart the device stays revoked.
  run(listener->stop());
  listener.reset();
  host->stop();
  run(host->connections_ended());
  host.reset();
  open();
  EXPECT_FALSE(resume(phone));
  EXPECT_FALSE(resume(laptop));
  EXPECT_EQ(host->list_devices().size(), 2u);
}

TEST_F(HostTest, FailedHandshakesBlockAnAddressAndTenFailedPairingsEndTheOffer) {
  open();
  // A device nobody paired fails to resume; the fifth failure blocks.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(resume(phone));
  ASSERT_TRUE(eventually([&] { return log.lines_with("blocking the address").size() == 1; }));
  auto audit = host->audit()->list(std::nullopt);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].event, AuditEvent::Blocked);
  EXPECT_EQ(audit[0].outcome, api::AuditOutcome::Denied);
  EXPECT_EQ(audit[0].address, "127.0.0.1");
  EXPECT_EQ(audit[0].detail, "unknown device");
  EXPECT_EQ(audit[0].device_id, "");
  // A blocked address is closed before any byte.
  EXPECT_FALSE(resume(phone));
  EXPECT_TRUE(eventually([&] { return log.lines_with("refusing a rate-limited address").size() == 1; }));

  // Ten failed pairing handshakes against one offer, from ten addresses.
  auto offer = begin();
  for (int i = 0; i < 10; ++i) {
    auto arrived = arrive_from("10.0.1." + std::to_string(i + 1));
    Key32 wrong = test::filled_key(0x77);
    (void)run(connect_link(side_address, laptop, PairWith{PairVia::Qr, wrong, std::nullopt}, rt::system_clock()));
  }
  EXPECT_TRUE(eventually(
      [&] { return log.lines_with("remote: pairing offer cancelled after repeated failed handshakes").size() == 1; }));
  auto after = pair(laptop, offer, PairVia::Qr);
  EXPECT_FALSE(join(after));
}

// The engine behind the door for the resend tests: every QueueMessage
// waits until the test opens the gate, then answers with how many have run.
class GatedEngine final : public rpc::RpcHandler {
public:
  std::atomic<int> runs{0};
  rt::WatchSender<bool> gate{false};

  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value) override {
    const int run = ++runs;
    auto open = gate.subscribe();
    while (!open.get())
      if (!co_await open.next()) break;
    json::Object reply;
    reply.set("method", json::Value(method));
    reply.set("run", json::Value(run));
    co_return rpc::RpcReply(json::Value(std::move(reply)));
  }
};

// A call sent with a resend key whose link is cut while it runs goes on
// running on the host; sent again under the same key over the next link,
// it waits for that run and gets its answer, and later resends get the
// same answer at once. Another device's call under the same key runs.
TEST_F(HostTest, ACutCallResentUnderItsKeyRunsOnceAndGivesTheFirstAnswer) {
  auto engine = std::make_shared<GatedEngine>();
  open(rt::system_clock(), engine);
  const auto device = paired_with(phone, {S::Observe, S::Drive});
  paired_with(laptop, {S::Observe, S::Drive});
  const auto frame = [](int id, std::string_view key) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"QueueMessage","params":{"chatId":"c1","text":"hi"},"resendKey":")" +
           std::string(key) + R"("})";
  };

  auto first = resume(phone);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(rt::block_on(runtime, first->send.send(frame(1, "k1"))));
  ASSERT_TRUE(eventually([&] { return engine->runs == 1; }));
  // The device's side goes away: its link ends, the host's with it.
  first->send.reset();
  (void)rt::block_on(runtime, first->end.join());
  ASSERT_TRUE(eventually([&] { return host->live_session_count(device.id) == 0; }));

  auto second = resume(phone);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(rt::block_on(runtime, second->send.send(frame(7, "k1"))));
  // The laptop's k1 is its own call.
  auto other = resume(laptop);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(rt::block_on(runtime, other->send.send(frame(3, "k1"))));
  ASSERT_TRUE(eventually([&] { return engine->runs == 2; }));
  engine->gate.send(true);
  EXPECT_EQ(run(second->received.recv()).value_or("<closed>"), R"({"id":7,"ok":{"method":"QueueMessage","run":1}})");
  EXPECT_EQ(run(other->received.recv()).value_or("<closed>"), R"({"id":3,"ok":{"method":"QueueMessage","run":2}})");
  EXPECT_EQ(call(*second, frame(8, "k1")), R"({"id":8,"ok":{"method":"QueueMessage","run":1}})");
  // A call without a key, or with another, runs.
  EXPECT_EQ(call(*second, R"({"id":9,"method":"QueueMessage","params":{"chatId":"c1","text":"hi"}})"),
            R"({"id":9,"ok":{"method":"QueueMessage","run":3}})");
  EXPECT_EQ(call(*second, frame(10, "k2")), R"({"id":10,"ok":{"method":"QueueMessage","run":4}})");
  EXPECT_EQ(engine->runs.load(), 4);
  EXPECT_TRUE(eventually([&] { return log.lines_with("remote: a resent call is answered with its first outcome").size() == 2; }));
  // A resend passes the scope check again.
  auto updated = host->update_device(device.id, std::nullopt, std::vector{S::Observe});
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(call(*second, frame(11, "k1")), R"({"id":11,"err":"forbidden: QueueMessage needs the drive scope"})");
  EXPECT_EQ(engine->runs.load(), 4);
}

// Eight strangers upgrade to WebSocket and say nothing, four from each of
// two addresses, holding every handshake slot; no time passes. A paired
// device still resumes at once, in the oldest stranger's place, and the
// limit of each stranger's address stands.
TEST_F(HostTest, StrangersHoldingEveryHandshakeSlotDoNotKeepAPairedDeviceOut) {
  open(clock);
  const auto device = paired_with(phone, {S::Observe});
  const auto first = address_key(asio::ip::make_address("10.0.0.1"));
  ASSERT_TRUE(eventually([&] { return host->slots()->counts(first).handshakes == 0; }));
  log.clear();
  std::vector<std::unique_ptr<LinkSocket>> strangers;
  for (int i = 0; i < 8; ++i) {
    auto arrived = arrive_from(i < 4 ? "10.0.0.1" : "10.0.0.2");
    auto upgraded = run(LinkSocket::dial(side_address));
    ASSERT_TRUE(upgraded) << upgraded.error().text();
    strangers.push_back(std::move(*upgraded));
    (void)rt::block_on(runtime, arrived.join());
  }
  EXPECT_EQ(host->slots()->counts(first).handshakes, 8u);
  EXPECT_EQ(refusal_text(std::get<SlotRefusal>(host->slots()->try_handshake(first))),
            "too many connections from this address");

  auto session = resume(phone, clock);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(call(*session, R"({"id":1,"method":"EngineInfo","params":{}})"), R"({"id":1,"ok":{"method":"EngineInfo"}})");
  EXPECT_EQ(host->live_session_count(device.id), 1u);
  // The oldest stranger was cut off; the other seven still hold their slots.
  EXPECT_FALSE(run(strangers[0]->recv_message()));
  EXPECT_TRUE(eventually(
      [&] { return log.lines_with("remote: dropping an unproven handshake for a newer connection").size() == 1; }));
  // Cut off by the host, the stranger failed at nothing: its address has no
  // failure against it.
  EXPECT_EQ(host->failures().entries(), 0u);
  EXPECT_EQ(host->slots()->counts(first).handshakes, 7u);
  EXPECT_EQ(host->slots()->counts(first).of_address, 3u);
  EXPECT_EQ(host->slots()->counts(address_key(asio::ip::make_address("10.0.0.2"))).of_address, 4u);
}

TEST_F(HostTest, AConnectionThatSaysNothingIsDroppedAfterTenSeconds) {
  open(clock);
  log.clear();
  tcp::socket idle(ex);
  idle.connect(listener->addrs().at(0));
  for (int i = 0; i < 5000 && clock.pending_timers() < 1; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.lines_with("remote: handshake failed").empty());
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return log.lines_with("timed out").size() == 1; }));
  EXPECT_EQ(host->slots()->counts(address_key(asio::ip::make_address("127.0.0.1"))).handshakes, 0u);
}

}  // namespace
}  // namespace tessarin::remote
