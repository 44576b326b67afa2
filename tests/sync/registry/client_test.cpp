// Registry room clients on simulated time against the fake sync service:
// two replicas of one account, their rows in step both ways, batches that
// survive drops, gaps, a room that forgot everything and a deaf link.
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_sync/fake_sync.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "sync/registry/client.hpp"
#include "sync/registry/frames.hpp"

namespace tessarin::sync::registry_room {
namespace {

using namespace std::chrono_literals;
using registry::RowOpKind;

// One simulated device: its document, the client that keeps it in step, and the outcome of its
// join. The client stays null until a join succeeds, so helpers and teardown test it before use.
struct Replica {
  std::string device;
  registry::RegistryDoc doc;
  std::shared_ptr<RegistryClient> client;
  std::optional<Result<std::shared_ptr<RegistryClient>>> joined;
  rt::JoinHandle<void> join_task;
  // Members initialise in declaration order, so device copies the name before doc takes it by
  // move. Declaring doc first would leave device copying a moved-from string.
  explicit Replica(std::string d, const rt::Clock& clock) : device(d), doc(std::move(d), clock) {}
};

struct RegistryRoom : test::SimulatedRuntime {
  test::FakeSync fake;
  std::string org = "o1";
  // Held by pointer so that a replica keeps its address when the vector grows: the option
  // callbacks, the join coroutine and the tests' own references all point into it.
  std::vector<std::unique_ptr<Replica>> replicas;

  RegistryRoom() { test::LogCapture::instance("debug"); }
  ~RegistryRoom() override {
    // Clients close here, while the replicas, the fake service and the runtime still exist;
    // members and the base are destroyed only after this body. A replica whose join failed has no
    // client to close.
    for (auto& r : replicas)
      if (r->client) rt::block_on(runtime, r->client->close());
  }

  Replica& add(std::string device) {
    replicas.push_back(std::make_unique<Replica>(std::move(device), clock));
    return *replicas.back();
  }
  // The options refer to the fixture and the replica instead of copying them, so both must outlive
  // the client. The document is reached only through the callback, which runs the given function
  // on it directly.
  RegistryClientOptions options(Replica& r) {
    return RegistryClientOptions{
        .device = r.device,
        .replica = [&r](const std::function<void(registry::RegistryDoc&)>& f) { f(r.doc); },
        .connect = [this]() -> rt::Awaitable<Result<RoomConnection>> {
          // Built anew at each call of connect; the address coroutine below keeps its own copy
          // because it is moved into the connector.
          const std::string url = fake.registry_url(org) + "?token=T";
          DialAddress address = [url]() -> rt::Awaitable<Result<std::string>> { co_return url; };
          auto connected = co_await connect_registry_socket(std::move(address), clock);
          co_return connected;
        },
        .executor = ex,
        .clock = clock};
  }
  // Only spawns the join. Its result lands in r.joined once the runtime is run, as run_until does.
  void start_join(Replica& r) {
    r.join_task = rt::spawn(ex, [this, &r]() -> rt::Awaitable<void> {
      auto joined = co_await RegistryClient::join(options(r));
      r.joined = std::move(joined);
    });
  }
  // False means either that the join did not finish within the rounds or that it finished with an
  // error; r.joined is empty in the first case and holds the error in the second.
  bool join(Replica& r) {
    start_join(r);
    if (!run_until([&] { return r.joined.has_value(); })) return false;
    if (!*r.joined) return false;
    // The first star opens the optional, the second the Result; both were checked above.
    r.client = **r.joined;
    return true;
  }
  // Runs ready work until the condition holds. It never moves the simulated clock, so a back-off
  // or deadline passes only when the test advances the clock itself. The default 3000 rounds give
  // up after roughly three seconds of real time or more.
  template <class F>
  bool run_until(F condition, int rounds = 3000) {
    for (int i = 0; i < rounds; ++i) {
      runtime.run_ready();
      if (condition()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  std::size_t log_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : test::LogCapture::instance().lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Frames of one type from every device in the room, mixed together: with A and B joined, the
  // hellos number two. Headers that do not parse are left out.
  std::vector<ClientFrame> sent(std::string_view t) const {
    std::vector<ClientFrame> out;
    for (const auto& r : fake.received(test::FakeSync::registry_room(org)))
      if (auto f = read_client_frame(r.header); f && f->t == t) out.push_back(*f);
    return out;
  }
  // The operation is queued in the document first, so the nudged client finds it there. Without a
  // client it simply stays queued.
  static void write_title(Replica& r, const std::string& chat, const std::string& title) {
    r.doc.queue_row_op("chats", chat, RowOpKind::Upsert, {{"title", json::Value(title)}});
    if (r.client) r.client->nudge();
  }
  // A missing row, a missing field and a value that is not a string all give nullopt, so a test
  // can poll for a title before its row has arrived.
  static std::optional<std::string> title(const Replica& r, const std::string& chat) {
    auto row = r.doc.row_value("chats", chat);
    if (!row) return std::nullopt;
    auto it = row->fields.find("title");
    if (it == row->fields.end() || !it->second.is_string()) return std::nullopt;
    return it->second.as_string();
  }
};

TEST_F(RegistryRoom, TwoReplicasKeepTheirRowsInStepBothWays) {
  auto& a = add("A");
  auto& b = add("B");
  ASSERT_TRUE(join(a));
  ASSERT_TRUE(join(b));
  EXPECT_TRUE(a.client->synced());
  ASSERT_EQ(sent("hello").size(), 2u);
  EXPECT_FALSE(sent("hello")[0].cursor) << "an untouched replica asks for everything";

  write_title(a, "c1", "from A");
  ASSERT_TRUE(run_until([&] { return title(b, "c1") == "from A"; }));
  ASSERT_TRUE(run_until([&] { return a.doc.pending().empty(); })) << "the ack retires the batch";
  write_title(b, "c1", "from B");
  write_title(b, "c2", "second");
  ASSERT_TRUE(run_until([&] { return title(a, "c1") == "from B" && title(a, "c2") == "second"; }));
  ASSERT_TRUE(run_until([&] { return b.doc.pending().empty(); }));
  EXPECT_EQ(a.doc.server_seq(), fake.registry_head(org));
  EXPECT_EQ(b.doc.server_seq(), fake.registry_head(org));
  EXPECT_GT(a.client->stats().last_ack_ms, 0u);

  // A late joiner with a cursor gets only what came after it.
  auto& c = add("C");
  (void)c.doc.queue_reseed(fake.registry_head(org), false, 0, {});
  ASSERT_TRUE(join(c));
  // c1 was written before the cursor C started from, so its absence shows that the join brought no
  // older rows.
  EXPECT_EQ(title(c, "c1"), std::nullopt);
  write_title(a, "c3", "late");
  ASSERT_TRUE(run_until([&] { return title(c, "c3") == "late"; }));
}

TEST_F(RegistryRoom, ABatchLeavesOnlyOnItsAckAndADropSendsItAgain) {
  auto& a = add("A");
  ASSERT_TRUE(join(a));
  // Held before the write, so the batch is sure to be still pending when the link drops.
  fake.hold_acks(true);
  write_title(a, "c1", "kept");
  ASSERT_TRUE(run_until([&] { return sent("push").size() == 1; }));
  const auto batch = sent("push")[0].batch;
  runtime.run_ready();
  ASSERT_EQ(a.doc.pending().size(), 1u);
  EXPECT_TRUE(a.doc.pending()[0].in_flight);

  fake.hold_acks(false);
  fake.drop_sockets(test::FakeSync::registry_room(org));
  ASSERT_TRUE(run_until([&] { return !a.client->status().connected.load(); }));
  EXPECT_FALSE(a.doc.pending()[0].in_flight) << "a link end clears every in-flight flag";
  EXPECT_EQ(a.client->status().last_error(), std::optional<std::string>("connection dropped"));
  clock.advance(250ms);
  ASSERT_TRUE(run_until([&] { return a.doc.pending().empty(); }));
  const auto pushes = sent("push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].batch, batch) << "the same batch, once more";
  // The first push already reached the room, so a resend stored as a new row would have put the
  // head at 2.
  EXPECT_EQ(fake.registry_head(org), 1u) << "the room took the batch once";
  EXPECT_EQ(a.client->stats().rejoins, 1u);
  EXPECT_EQ(a.client->stats().disconnects, 1u);
}

TEST_F(RegistryRoom, ASequenceGapRedialsWithTheOldCursor) {
  auto& a = add("A");
  auto& b = add("B");
  ASSERT_TRUE(join(a));
  ASSERT_TRUE(join(b));
  write_title(b, "c1", "one");
  ASSERT_TRUE(run_until([&] { return title(a, "c1") == "one"; }));
  const auto seq = a.doc.server_seq();
  // With one row written, seq is 1 and this frame is numbered 4: rows 2 and 3 are missing.
  fake.send_registry_frame(org, rows_frame({seq + 3, {registry::RegistryRow{.kind = "chats", .id = "cx", .seq = seq + 3}}}));
  // Both sockets got the frame: both see the gap.
  ASSERT_TRUE(run_until([&] { return log_count("registry: broadcast seq gap; resyncing") == 2; }));
  ASSERT_TRUE(run_until([&] { return !a.client->status().connected && !b.client->status().connected; }));
  // The cursor stays at 1 though the row numbered 4 is kept. Moving it to 4 would make the redial
  // ask only for later rows and lose 2 and 3.
  EXPECT_EQ(a.doc.server_seq(), seq);
  EXPECT_TRUE(a.doc.row_exists("chats", "cx")) << "the rows of the gapped frame are kept";
  clock.advance(250ms);
  // Two hellos from the joins and two from the redials.
  ASSERT_TRUE(run_until([&] { return sent("hello").size() == 4; }));
  // A's first hello comes from an untouched replica, has no cursor and is passed over; one that
  // has a cursor must name 1, not 4.
  for (const auto& hello : sent("hello"))
    if (hello.device == "A" && hello.cursor != std::optional<std::uint64_t>(std::nullopt))
      EXPECT_EQ(hello.cursor, std::optional<std::uint64_t>(seq));
  ASSERT_TRUE(run_until([&] { return a.client->status().connected.load(); }));
}

TEST_F(RegistryRoom, ARoomThatForgotEverythingGetsTheRowsBack) {
  auto& a = add("A");
  ASSERT_TRUE(join(a));
  write_title(a, "c1", "mine");
  write_title(a, "c2", "also mine");
  // Both batches must be acknowledged before the room forgets them. A batch still pending would be
  // resent anyway, and the rows' return would prove nothing about the re-seeding.
  ASSERT_TRUE(run_until([&] { return a.doc.pending().empty() && fake.registry_rows(org).size() == 2; }));
  fake.rewind_registry(org);
  fake.drop_sockets(test::FakeSync::registry_room(org));
  ASSERT_TRUE(run_until([&] { return !a.client->status().connected.load(); }));
  clock.advance(250ms);
  ASSERT_TRUE(run_until([&] { return log_count("registry: server behind local state; re-seeding") == 1; }));
  ASSERT_TRUE(run_until([&] { return fake.registry_rows(org).size() == 2 && a.doc.pending().empty(); }));
  EXPECT_EQ(title(a, "c1"), "mine");
  EXPECT_EQ(a.doc.server_seq(), fake.registry_head(org));
}

TEST_F(RegistryRoom, ARoomThatForgotInANewEraGivesEveryReplicaEverything) {
  auto& a = add("A");
  auto& b = add("B");
  ASSERT_TRUE(join(a));
  ASSERT_TRUE(join(b));
  write_title(a, "c1", "one");
  write_title(b, "c2", "two");
  ASSERT_TRUE(run_until([&] { return title(a, "c2") == "two" && title(b, "c1") == "one"; }));
  ASSERT_TRUE(run_until([&] { return a.doc.pending().empty() && b.doc.pending().empty(); }));
  fake.forget_registry(org);
  fake.drop_sockets(test::FakeSync::registry_room(org));
  ASSERT_TRUE(run_until([&] { return !a.client->status().connected && !b.client->status().connected; }));
  clock.advance(250ms);
  // Each replica's full state puts back what the room lacks; the other
  // hears it as rows.
  ASSERT_TRUE(run_until([&] { return fake.registry_rows(org).size() == 2 && a.doc.pending().empty() &&
                                     b.doc.pending().empty() && a.doc.server_seq() == fake.registry_head(org) &&
                                     b.doc.server_seq() == fake.registry_head(org); }));
  EXPECT_EQ(title(a, "c2"), "two");
  EXPECT_EQ(title(b, "c1"), "one");
  EXPECT_GE(a.client->stats().full_resyncs, 2u);
}

TEST_F(RegistryRoom, AnUnansweredProbeRedialsAfterTenSeconds) {
  auto& a = add("A");
  ASSERT_TRUE(join(a));
  fake.stall(true);
  a.client->probe();
  ASSERT_TRUE(run_until([&] { return sent("probe").size() == 1; }));
  a.client->probe();
  ASSERT_TRUE(run_until([&] { return sent("probe").size() == 2; }));
  // Stops one millisecond short of ten seconds; the single millisecond added below reaches the
  // deadline exactly.
  clock.advance(9'999ms);
  runtime.run_ready();
  EXPECT_EQ(log_count("registry: probe unanswered past deadline; redialing"), 0u)
      << "the second probe keeps the first one's deadline";
  clock.advance(1ms);
  ASSERT_TRUE(run_until([&] { return log_count("registry: probe unanswered past deadline; redialing") == 1; }));
  // Lifted before the back-off runs out, so that the new session's hello is answered.
  fake.stall(false);
  clock.advance(250ms);
  ASSERT_TRUE(run_until([&] { return a.client->status().connected.load(); }));
}

TEST_F(RegistryRoom, PresenceBeatsReachTheOtherDevices) {
  auto& a = add("A");
  auto& b = add("B");
  ASSERT_TRUE(join(a));
  ASSERT_TRUE(join(b));
  // Subscribed before the beat is queued, so its event cannot be missed.
  auto events = b.client->subscribe_events();
  a.client->queue_presence_beat(1234);
  ASSERT_TRUE(run_until([&] { return b.client->presence().recent(clock.now()).contains("A"); }));
  EXPECT_EQ(b.client->presence().recent(clock.now()).at("A"), 1234);
  bool saw_presence = false;
  // Drains what has already arrived without waiting; events of other kinds may lie among them.
  while (auto e = events.try_recv())
    if (auto* code = std::get_if<0>(&*e)) saw_presence = saw_presence || *code == event::presence_changed;
  EXPECT_TRUE(saw_presence);
  clock.advance(30s);
  EXPECT_FALSE(b.client->presence().recent(clock.now()).contains("A"));
  // A joiner hears the room's presence table in its state.
  auto& c = add("C");
  // Joining does not move the clock, so C lists A at the same simulated instant at which B no
  // longer does.
  ASSERT_TRUE(join(c));
  EXPECT_TRUE(c.client->presence().recent(clock.now()).contains("A"));
}

TEST_F(RegistryRoom, RefusedRedialsBackOffDoublingWithTheirRetryTimeAndError) {
  auto& a = add("A");
  ASSERT_TRUE(join(a));
  const auto& status = a.client->status();
  // Set before the drop, so that the very first redial is refused too.
  fake.refuse_dials(true);
  fake.drop_sockets(test::FakeSync::registry_room(org));
  ASSERT_TRUE(run_until([&] { return !status.connected.load(); }));
  EXPECT_EQ(status.last_error(), std::optional<std::string>("connection dropped"));
  // Each wait shows when the next dial is due; each refusal names itself.
  for (const auto wait : {250ms, 500ms, 1000ms}) {
    SCOPED_TRACE(std::to_string(wait.count()) + " ms");
    const auto failures = log_count("registry dial failed; backing off");
    // Waits until the redial timer is set. Advancing earlier would move the clock before the wait
    // had begun and shift the due time.
    ASSERT_TRUE(run_until([&] { return status.retry_at_ms.load() == clock.wall_ms() + wait.count(); }));
    clock.advance(wait - 1ms);
    // Several rounds give a dial made too early the chance to show up in the log.
    for (int i = 0; i < 5; ++i) runtime.run_ready();
    EXPECT_EQ(log_count("registry dial failed; backing off"), failures) << "dialled before the back-off ran out";
    clock.advance(1ms);
    ASSERT_TRUE(run_until([&] { return log_count("registry dial failed; backing off") == failures + 1; }));
    EXPECT_TRUE(status.last_error().value_or("").starts_with("dial failed: ")) << status.last_error().value_or("");
  }
  fake.refuse_dials(false);
  // The fourth wait in the doubling series: 250, 500, 1000, then 2000 ms.
  clock.advance(2000ms);
  ASSERT_TRUE(run_until([&] { return status.connected.load(); }));
  EXPECT_EQ(status.retry_at_ms.load(), 0);
  EXPECT_EQ(status.last_error(), std::nullopt);
}

TEST_F(RegistryRoom, AFirstFailedDialIsTheJoinsOutcome) {
  fake.refuse_dials(true);
  auto& a = add("A");
  EXPECT_FALSE(join(a));
  // Tells a join that ended in an error from one that never finished, since join returns false for
  // both.
  ASSERT_TRUE(a.joined.has_value());
  // The dialled address carries "?token=T". The search is for the parameter's name, since a lone T
  // could occur in any message.
  EXPECT_EQ(std::string(a.joined->error().message()).find("token"), std::string::npos)
      << a.joined->error().message();
}

}  // namespace
}  // namespace tessarin::sync::registry_room
