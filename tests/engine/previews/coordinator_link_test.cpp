// The coordinator exchange and the signalling task on the simulated clock,
// over an in-memory WebSocket that the test plays the coordinator on.
#include <boost/asio/post.hpp>

#include <deque>

#include <gtest/gtest.h>

#include "base/runtime/notify.hpp"
#include "base/runtime/task.hpp"
#include "engine/previews/coordinator_link.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

// The coordinator's end of one WebSocket: the test queues what it sends and
// reads what the engine wrote. Single-threaded, like the simulated runtime.
class FakeSocket final : public rpc::ws::Socket {
public:
  // A text frame is kept word for word and a binary one as a fixed marker, in the order the writes
  // were started, so tests can compare by index.
  std::vector<std::string> written;
  bool was_shut = false;

  // The message waits in inbound_ if no read is pending. Even with a reader waiting it is only
  // posted, so a test must run the runtime before it looks at the effect.
  void send(std::string text, bool is_text = true) {
    inbound_.push_back(rpc::ws::Message{is_text, std::move(text)});
    deliver();
  }
  // Messages queued earlier are still delivered first, because deliver() looks at closed_ only
  // once inbound_ is empty.
  void hang_up() {
    closed_ = true;
    deliver();
  }

  // The coroutine calls finish at once and touch neither inbound_ nor written. The scripted
  // traffic runs through start_read, start_write and shut.
  rt::Awaitable<Result<std::optional<rpc::ws::Message>>> read() override { co_return std::nullopt; }
  rt::Awaitable<Result<void>> write(std::string_view, bool) override { co_return Result<void>{}; }
  rt::Awaitable<void> close() override { co_return; }
  void set_idle_timeout(std::chrono::seconds) override {}
  // Keeps one reader for one message. It may arrive before or after the test's send, since both
  // sides end in deliver().
  void start_read(const rt::Strand& strand, std::shared_ptr<rpc::ws::SocketEvents> events) override {
    strand_ = strand;
    reader_ = std::move(events);
    deliver();
  }
  void start_write(const rt::Strand& strand, std::string_view data, bool text,
                   std::shared_ptr<rpc::ws::SocketEvents> events) override {
    written.push_back(text ? std::string(data) : "<binary>");
    // The completion is posted rather than called here, so the engine is never re-entered from
    // inside its own start_write.
    boost::asio::post(strand, [events] { events->on_written(Result<void>{}); });
  }
  void shut() override {
    was_shut = true;
    // Taking the reader out of reader_ means a pending read is completed once, here with an error.
    // If deliver() has already taken it, there is nothing left to fail.
    if (auto r = std::exchange(reader_, nullptr))
      boost::asio::post(*strand_, [r] { r->on_read(fail("shut")); });
  }

private:
  // Hands at most one message to a waiting reader. It returns without effect when nobody is
  // reading, or when the queue is empty and the socket is still open.
  void deliver() {
    if (!reader_ || (inbound_.empty() && !closed_)) return;
    // The slot is cleared before posting, so a second send() before the runtime runs finds no
    // reader and leaves its message queued.
    auto r = std::exchange(reader_, nullptr);
    if (inbound_.empty()) {
      // An empty optional stands for the close. closed_ stays set, so a further start_read would
      // get the same answer.
      boost::asio::post(*strand_, [r] { r->on_read(std::optional<rpc::ws::MessageView>{}); });
      return;
    }
    // The view passed to on_read points into current_, so the message must live in the socket and
    // not in a local that dies before the posted call runs.
    current_ = std::move(inbound_.front());
    inbound_.pop_front();
    boost::asio::post(*strand_, [r, this] {
      r->on_read(std::optional<rpc::ws::MessageView>{rpc::ws::MessageView{current_.text, current_.data}});
    });
  }

  std::optional<rt::Strand> strand_;
  std::shared_ptr<rpc::ws::SocketEvents> reader_;
  std::deque<rpc::ws::Message> inbound_;
  rpc::ws::Message current_;
  bool closed_ = false;
};

// Records what the exchange asks of the peer connections. With hold set, a negotiation stays open
// until release is notified, which lets a test count those in flight.
class FakePeers final : public CoordinatorPeers {
public:
  std::vector<std::string> forgotten;
  std::vector<std::pair<std::string, Signal>> signals;
  int close_alls = 0;
  // Counts signals handled to the end, while signals grows as soon as handling starts. The
  // difference is what is still waiting or was aborted.
  int finished = 0;
  bool hold = false;  // handle_signal waits until released
  rt::Notify release;

  rt::Awaitable<void> forget_device(std::string device) override {
    forgotten.push_back(std::move(device));
    co_return;
  }
  rt::Awaitable<void> handle_signal(std::string from, Signal signal) override {
    signals.emplace_back(std::move(from), std::move(signal));
    // A task aborted during this wait never reaches the increment below, which is how a test tells
    // an abort from a finish.
    if (hold) co_await release.notified();
    ++finished;
  }
  rt::Awaitable<void> close_all() override {
    ++close_alls;
    co_return;
  }
};

class FakeTokens final : public rpc::device_room::AccessTokenSource {
public:
  int asked = 0;
  bool failing = false;
  rt::Awaitable<std::expected<std::string, rpc::AccessTokenError>> access_token() override {
    // Counted before the failure check, so failed requests are included.
    ++asked;
    if (failing) co_return std::unexpected(rpc::AccessTokenError::signed_out());
    co_return "tok-preview";
  }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes_.subscribe(); }

private:
  // Nothing in this class sends on it, so subscribers get a receiver but no token change.
  rt::WatchSender<std::uint64_t> changes_{0};
};

// The device is dev-b, the peer used throughout these tests, and not dev-a, which is the catalog's
// own device.
PreviewService peer_service(std::string id) {
  PreviewService s;
  s.id = std::move(id);
  s.device_id = "dev-b";
  s.hostname = "lap.web.localhost";
  s.name = "Vite";
  s.project_cwd = "/p";
  return s;
}

// Holds the fakes and the queue that a link is built from. The link shares catalog, peers and
// tokens with the fixture, so a test can change them and inspect them while the link runs.
struct CoordinatorLinkTest : test::SimulatedRuntime {
  test::TempDir dir;
  std::shared_ptr<PreviewCatalog> catalog = *PreviewCatalog::open(dir.path() / "previews.json", "dev-a", "Desk");
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  rt::Channel<QueuedSignal> queue = rt::channel<QueuedSignal>(signal_queue_len);
  // Grows when a dial completes, whereas dials grows when one begins. With never_connect set the
  // two therefore differ.
  std::vector<std::shared_ptr<FakeSocket>> sockets;  // every dialled socket
  std::vector<std::pair<std::string, std::string>> dials;
  bool never_connect = false;

  // Moves the receiver out of queue, so each queue serves one link. Calling this again needs a new
  // channel first, while queue.sender stays usable.
  CoordinatorLink link() {
    CoordinatorLink l{.settings = {.base_url = "http://127.0.0.1:9/api", .org_id = "org-1", .token_source = tokens},
                      .catalog = catalog,
                      .peers = peers,
                      .signals = std::move(queue.receiver),
                      .shutdown = {},
                      .clock = clock};
    // The callback captures the fixture by pointer, so the link must not dial after the fixture is
    // gone.
    l.dial = [this](std::string url, std::string token) -> rt::Awaitable<Result<std::unique_ptr<rpc::ws::Socket>>> {
      dials.emplace_back(url, token);
      // One simulated hour is far beyond the connect limit, so the limit and not this sleep
      // decides the outcome.
      if (never_connect) co_await rt::sleep(clock, std::chrono::hours(1));
      // The fake stays in `sockets`; the link owns a forwarding shell.
      auto socket = std::make_shared<FakeSocket>();
      // Keeping a second owner here lets the test read written after the link has destroyed its
      // own socket object.
      sockets.push_back(socket);
      co_return std::unique_ptr<rpc::ws::Socket>(new Shell(socket));
    };
    return l;
  }

  // Runs one exchange over a fresh fake socket.
  struct Running {
    // The running task refers to both the socket and the link. Members are destroyed in reverse
    // order, so the task handle goes before either of them.
    std::shared_ptr<FakeSocket> socket;
    // Held on the heap because the task keeps a raw pointer to it, which must stay valid when
    // Running is moved.
    std::unique_ptr<CoordinatorLink> link;
    rt::JoinHandle<Error> task;
  };
  // Skips dialling and tokens and drives the exchange directly. Tests expect the opening catalog
  // and ping to be in written by the time this returns.
  Running exchange() {
    Running r{std::make_shared<FakeSocket>(), std::make_unique<CoordinatorLink>(link()), {}};
    r.task = start([socket = r.socket, l = r.link.get()]() -> rt::Awaitable<Error> {
      Error e = co_await exchange_with_coordinator(*socket, *l);
      co_return e;
    });
    return r;
  }
  // Lets posted work settle, then gives the text of the error the exchange returned. The exchange
  // yields an Error as its normal result, so the text comes from the value.
  std::string ended(Running& r) {
    runtime.run_ready();
    EXPECT_TRUE(r.task.is_finished());
    // The expectation above does not stop the function, so this return keeps finish() away from a
    // task that has not ended.
    if (!r.task.is_finished()) return "still running";
    auto e = finish(r.task);
    // The second branch covers the task itself failing to give a result, as opposed to the
    // exchange reporting why it ended.
    return e ? e->message() : e.error().message();
  }

  // Passes every call to the fake the test holds.
  struct Shell final : rpc::ws::Socket {
    // Shares ownership with the fixture, so destroying the shell does not destroy the fake behind
    // it.
    explicit Shell(std::shared_ptr<FakeSocket> s) : s(std::move(s)) {}
    std::shared_ptr<FakeSocket> s;
    rt::Awaitable<Result<std::optional<rpc::ws::Message>>> read() override { return s->read(); }
    rt::Awaitable<Result<void>> write(std::string_view d, bool t) override { return s->write(d, t); }
    rt::Awaitable<void> close() override { return s->close(); }
    void set_idle_timeout(std::chrono::seconds i) override { s->set_idle_timeout(i); }
    void start_read(const rt::Strand& st, std::shared_ptr<rpc::ws::SocketEvents> e) override { s->start_read(st, e); }
    void start_write(const rt::Strand& st, std::string_view d, bool t,
                     std::shared_ptr<rpc::ws::SocketEvents> e) override {
      s->start_write(st, d, t, e);
    }
    void shut() override { s->shut(); }
  };
};

TEST_F(CoordinatorLinkTest, FirstCatalogThenPingsAndTheFortySecondLease) {
  auto r = exchange();
  // Both go out at time zero: the local list, which is sent even with no services, and the first
  // ping without waiting for a tick.
  ASSERT_EQ(r.socket->written.size(), 2u);
  EXPECT_EQ(r.socket->written[0], R"({"type":"catalog","services":[]})");
  EXPECT_EQ(r.socket->written[1], "ping");
  clock.advance(std::chrono::seconds(5));
  r.socket->send("pong");
  runtime.run_ready();
  clock.advance(std::chrono::seconds(5));
  // Two opening messages plus the ping at 10 s.
  EXPECT_EQ(r.socket->written.size(), 3u);
  // Last heard at 5 s: the ticks at 20, 30 and 40 s still ping, 50 s ends it.
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(r.socket->written.size(), 6u);
  EXPECT_FALSE(r.task.is_finished());
  // Now at 49 s the silence has lasted 44 s and the exchange still runs. The lease is checked on
  // the ten-second ticks: at 40 s the silence was 35 s, and at 50 s it is 45 s.
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(r.task.is_finished());
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(ended(r), "preview coordinator lease expired");
  // The exchange closes the socket itself here, since the other end never hung up.
  EXPECT_TRUE(r.socket->was_shut);
}

TEST_F(CoordinatorLinkTest, WhatEndsTheConnection) {
  struct Case {
    std::function<void(FakeSocket&)> send;
    std::string error;  // the start of the error text
  };
  // Blanks fill the message to exactly the limit, so the length test and the parser give different
  // errors: one more blank is oversized, while this length parses as JSON that never begins.
  const std::string full(max_coordinator_message, ' ');
  const std::vector<Case> cases = {
      {[](FakeSocket& s) { s.send("{}", false); }, "application traffic is not allowed on preview signaling"},
      {[](FakeSocket& s) { s.hang_up(); }, "preview coordinator closed"},
      {[&](FakeSocket& s) { s.send(full + " "); }, "oversized preview coordinator message"},
      // Exactly 1 MiB still reaches the parser.
      {[&](FakeSocket& s) { s.send(full); }, "incomplete JSON"},
      {[](FakeSocket& s) { s.send(R"({"type":"hello"})"); }, "unknown variant `hello`"},
      {[](FakeSocket& s) { s.send(R"({"type":"catalog","device":"dev-a","services":[]})"); },
       "cannot replace the local device catalog"},
  };
  for (const auto& c : cases) {
    // The previous round's link took the receiver, so the next exchange needs a fresh channel.
    queue = rt::channel<QueuedSignal>(signal_queue_len);
    auto r = exchange();
    c.send(*r.socket);
    auto text = ended(r);
    // Only the start is compared, so a row need not repeat the details that may follow, such as a
    // position or the list of known variants.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
  }
}

TEST_F(CoordinatorLinkTest, CatalogsDeparturesAndQueuedSignals) {
  // Copied before the link is built; the sender still feeds the receiver that the link takes.
  auto tx = queue.sender;
  auto r = exchange();
  const std::string service =
      R"({"id":"s1","projectId":"p","projectName":"P","projectCwd":"/p","deviceId":"dev-b","deviceName":"Lap",)"
      R"("hostname":"lap.web.localhost","name":"Vite","port":5173,"pid":7,"cwd":"/p","startedAt":9,"tessarinOwned":false})";
  r.socket->send(R"({"type":"catalog","device":"dev-b","services":[)" + service + "]}");
  runtime.run_ready();
  ASSERT_EQ(catalog->snapshot().services.size(), 1u);
  // Another device's change leaves this device's list as sent: nothing goes out.
  EXPECT_EQ(r.socket->written.size(), 2u);

  // A signal from the local queue is written to the same socket, and its unset session description
  // leaves no sdp key in the text.
  ASSERT_EQ(tx.try_send({"dev-b", Signal{"connect", "s1", std::nullopt}}), rt::TrySend::sent);
  runtime.run_ready();
  ASSERT_EQ(r.socket->written.size(), 3u);
  EXPECT_EQ(r.socket->written[2], R"({"type":"signal","to":"dev-b","signal":{"kind":"connect","session":"s1"}})");

  // The incoming form names the sender in from, where the outgoing one names the target in to.
  r.socket->send(R"({"type":"signal","from":"dev-b","signal":{"kind":"offer","session":"s2","sdp":{"type":"offer","sdp":"v=0"}}})");
  runtime.run_ready();
  ASSERT_EQ(peers->signals.size(), 1u);
  EXPECT_EQ(peers->signals[0].first, "dev-b");
  EXPECT_EQ(peers->signals[0].second.sdp->sdp, "v=0");

  // A departure drops that device's services and its peer connection but leaves the exchange
  // running, as the checks below show.
  r.socket->send(R"({"type":"gone","device":"dev-b"})");
  runtime.run_ready();
  EXPECT_TRUE(catalog->snapshot().services.empty());
  EXPECT_EQ(peers->forgotten, std::vector<std::string>{"dev-b"});
  EXPECT_FALSE(r.task.is_finished());
  r.socket->hang_up();
  EXPECT_EQ(ended(r), "preview coordinator closed");
}

TEST_F(CoordinatorLinkTest, SixteenNegotiationsAtATime) {
  peers->hold = true;
  auto r = exchange();
  // Runs the runtime after each message, so every negotiation has started before the next one
  // arrives.
  auto signal = [&](int i) {
    r.socket->send(R"({"type":"signal","from":"dev-b","signal":{"kind":"connect","session":"s)" +
                   std::to_string(i) + R"("}})");
    runtime.run_ready();
  };
  for (int i = 0; i < 16; ++i) signal(i);
  EXPECT_EQ(peers->signals.size(), 16u);
  // One finishes and is collected: room for one more.
  peers->release.notify_one();
  // The finished task must be collected before the next signal arrives, or that signal would still
  // count as the seventeenth.
  runtime.run_ready();
  EXPECT_EQ(peers->finished, 1);
  // Sixteen are in flight again: fifteen of the first batch and this one.
  signal(16);
  EXPECT_FALSE(r.task.is_finished());
  // This would be the seventeenth at once. The excess ends the whole exchange instead of dropping
  // one signal.
  signal(17);
  EXPECT_EQ(ended(r), "too many concurrent preview negotiations");
  // The tasks still running were aborted with the exchange.
  runtime.run_ready();
  EXPECT_EQ(peers->finished, 1);
}

TEST_F(CoordinatorLinkTest, ReconnectsEveryThreeSecondsAfterCleaningUp) {
  auto tx = queue.sender;
  auto l = link();
  // Copied before the link is moved into the task; cancelling this copy stops the moved one too.
  auto stop = l.shutdown;
  auto task = start([l = std::move(l)]() mutable { return run_preview_signaling(std::move(l)); });
  ASSERT_EQ(dials.size(), 1u);
  // The scheme becomes ws, the /api path of the base is replaced, and the device is the catalog's
  // own.
  EXPECT_EQ(dials[0].first, "ws://127.0.0.1:9/preview/org-1/ws?device=dev-a");
  EXPECT_EQ(dials[0].second, "tok-preview");
  ASSERT_TRUE(catalog->apply_peer_catalog("dev-b", {peer_service("s1")}));
  // A signal queued for the old connection is dropped by the clean-up.
  ASSERT_EQ(tx.try_send({"dev-b", Signal{"connect", "old", std::nullopt}}), rt::TrySend::sent);
  sockets[0]->hang_up();
  runtime.run_ready();
  EXPECT_EQ(peers->close_alls, 1);
  EXPECT_TRUE(catalog->snapshot().services.empty());
  // The pause runs from the lost connection, so one millisecond short of three seconds there is
  // still no second dial.
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(dials.size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(dials.size(), 2u);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[1]->written.size(), 2u);  // catalog and ping, no old signal

  // A token source that fails: a retry every 3 s, each with clean-up.
  tokens->failing = true;
  sockets[1]->hang_up();
  runtime.run_ready();
  clock.advance(std::chrono::seconds(3));
  clock.advance(std::chrono::seconds(3));
  // Two requests led to dials and two failed. A new token is asked for on each attempt, and a
  // failure stops the attempt before the dial.
  EXPECT_EQ(tokens->asked, 4);
  EXPECT_EQ(dials.size(), 2u);
  // Two hang-ups and two failed token requests, each followed by one clean-up.
  EXPECT_EQ(peers->close_alls, 4);

  // Stop during the pause: one more clean-up, no wait for the pause.
  stop.cancel();
  runtime.run_ready();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(peers->close_alls, 5);
}

TEST_F(CoordinatorLinkTest, AConnectThatNeverCompletesEndsAfterTenSeconds) {
  never_connect = true;
  auto l = link();
  auto stop = l.shutdown;
  auto task = start([l = std::move(l)]() mutable { return run_preview_signaling(std::move(l)); });
  clock.advance(std::chrono::milliseconds(9999));
  // The attempt is still pending one millisecond before the limit, so nothing has been cleaned up.
  EXPECT_EQ(peers->close_alls, 0);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(peers->close_alls, 1);
  clock.advance(std::chrono::seconds(3));
  // A timed-out connect is followed by the same three-second pause, which puts the second dial at
  // 13 s.
  EXPECT_EQ(dials.size(), 2u);
  // The second dial is still hanging here. The task must end without the clock moving, so stopping
  // also interrupts a connect.
  stop.cancel();
  runtime.run_ready();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace tessarin::engine::previews
