// Two document hosts with stores of their own, each with its chat rooms,
// keep one chat in step through the fake sync service: rows both ways,
// acknowledged batches leaving the outbox, a room that lost its state
// seeded again by a checkpoint, and a chat written offline reaching its
// room whole.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/http/client.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "crdt/version_vector.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/dochost/support.hpp"
#include "engine/support.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/fixed_tokens.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

using namespace std::chrono_literals;

using test::eventually;

doc::SessionMessageEntry message(std::string id) {
  doc::SessionMessageEntry e;
  e.id = id;
  e.role = doc::MessageRole::User;
  e.parts.push_back(doc::MessagePart(doc::part::Text{id + "-p", "text of " + id}));
  e.created_at = 1;
  return e;
}

std::string message_ids(doc::ChatDoc& doc) {
  auto edit = doc.lock();
  auto messages = doc.read_messages();
  if (!messages) return "unreadable";
  std::string out;
  for (const auto& m : *messages) out += (out.empty() ? "" : " ") + m.id;
  return out;
}

struct Side {
  engine::testing::TempDir dir;
  std::shared_ptr<sync::DocsStore> store;
  std::shared_ptr<dochost::DocHost> host;
  std::shared_ptr<ChatRooms> rooms;

  std::shared_ptr<dochost::OpenChat> open(std::string_view chat) {
    auto c = host->open_chat(chat);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  void append(std::string_view chat, std::string id) {
    auto c = open(chat);
    auto r = c->doc->append_message(message(std::move(id)));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string messages(std::string_view chat) { return message_ids(*open(chat)->doc); }
  std::size_t outbox_rows(std::string_view chat) {
    (void)store->flush_outbox();
    auto rows = store->load_outbox(chat);
    return rows ? rows->size() : 999;
  }
};

// Whether a captured log line holds every one of the texts.
bool logged(std::initializer_list<std::string_view> parts) {
  for (const auto& line : test::LogCapture::instance().lines()) {
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

struct TwoHosts : ::testing::Test {
  TwoHosts() { test::LogCapture::instance().clear(); }
  test::FakeSync fake;
  // The clock of the sides made in simulated time (`sim_side`).
  rt::SimClock sim;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  http::Client http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  std::shared_ptr<test::FixedTokens> tokens = std::make_shared<test::FixedTokens>("room-token");
  std::vector<std::unique_ptr<Side>> sides;

  Side& add_side(std::string device, bool start = true,
                 std::shared_ptr<dochost::testing::FakeRegistry> registry = nullptr, const rt::Clock* clock = nullptr) {
    auto side = std::make_unique<Side>();
    auto store = sync::DocsStore::open(side->dir.path(), {.clock = rt::system_clock()});
    EXPECT_TRUE(store);
    side->store = *store;
    side->host = dochost::DocHost::create({.device_id = std::move(device),
                                           .docs = side->store,
                                           .edge = dochost::EdgeSettings{fake.base()},
                                           .registry = registry,
                                           .standalone = registry ? 0u : 1u,
                                           .executor = runtime.executor(),
                                           .clock = clock ? *clock : rt::system_clock(),
                                           .sessions = nullptr,
                                           .uploads = nullptr});
    ChatRoomsOptions options{.base_url = fake.base(), .tokens = tokens, .http = &http, .registry = registry};
    if (clock) {
      // Simulated time runs ahead of the real service: nothing of a room's
      // own waits gives up on it meanwhile.
      options.times = {.state_wait = 1h, .checkpoint_wait = 1h, .catch_up_wait = 1h, .probe_wait = 1h,
                       .idle_probe = 1h, .dial_wait = 1h};
      options.join_wait = 1h;
    }
    side->rooms = ChatRooms::create(side->host, std::move(options));
    if (start) side->rooms->start();
    sides.push_back(std::move(side));
    return *sides.back();
  }

  // A side whose host and rooms run on `sim`: an admission cycle runs each
  // time `cycle` moves it on.
  Side& sim_side(std::string device, std::shared_ptr<dochost::testing::FakeRegistry> registry = nullptr) {
    return add_side(std::move(device), true, std::move(registry), &sim);
  }
  // One admission period of simulated time, and a real pause for the
  // cycle's own work.
  void cycle() {
    sim.advance(100ms);
    std::this_thread::sleep_for(5ms);
  }
  // Cycles until `done` holds, at most `most` of them; how many it took.
  std::optional<int> cycles_until(const std::function<bool()>& done, int most = 600) {
    for (int n = 0; n <= most; ++n) {
      if (done()) return n;
      cycle();
    }
    return std::nullopt;
  }

  void TearDown() override {
    for (auto& side : sides) {
      rt::block_on(runtime, side->rooms->shutdown());
      rt::block_on(runtime, side->host->shutdown());
    }
    http.shutdown();
  }
};

TEST_F(TwoHosts, RowsConvergeBothWaysAndAcknowledgedBatchesLeaveTheOutbox) {
  auto& a = add_side("dev-a");
  auto& b = add_side("dev-b");
  a.append("c1", "m1");
  (void)b.open("c1");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1"; })) << b.messages("c1");
  b.append("c1", "m2");
  EXPECT_TRUE(eventually([&] { return a.messages("c1") == "m1 m2"; })) << a.messages("c1");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2"; })) << b.messages("c1");

  // Every batch was acknowledged once and left its outbox.
  EXPECT_TRUE(eventually([&] {
    a.rooms->retirer().flush();
    b.rooms->retirer().flush();
    return a.outbox_rows("c1") == 0 && b.outbox_rows("c1") == 0;
  })) << a.outbox_rows("c1") << " " << b.outbox_rows("c1");
  std::set<std::string> ids;
  for (const auto& row : fake.rows("c1")) EXPECT_TRUE(ids.insert(row.batch_id).second) << "batch twice: " << row.batch_id;
  EXPECT_EQ(a.rooms->admitted_count(), 1u);
  // Once the changes settle, the room holds the chat's tail.
  EXPECT_TRUE(eventually([&] { return fake.tail("c1").value_or("").find("\"chatId\":\"c1\"") != std::string::npos; }))
      << fake.tail("c1").value_or("no tail");
  // The room never saw the token outside the credentials it is sent in.
  for (const auto& target : fake.dial_targets()) EXPECT_NE(target.find("token=room-token"), std::string::npos);
}

TEST_F(TwoHosts, AtMost28ChatsSyncAndAtMostFourMoreEachCycle) {
  auto& a = add_side("dev-a");
  // Held documents keep all thirty open past the host's eviction.
  std::vector<std::shared_ptr<doc::ChatDoc>> held;
  for (int i = 0; i < 30; ++i) held.push_back(a.open("chat-" + std::to_string(i))->doc);
  std::size_t most = 0;
  std::size_t previous = 0;
  std::size_t biggest_step = 0;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    // Sampled well inside one 100 ms cycle, so a step is one cycle's work.
    const auto now = a.rooms->admitted_count();
    most = std::max(most, now);
    if (now > previous) biggest_step = std::max(biggest_step, now - previous);
    previous = now;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(most, 28u) << "the cap is 28 chats";
  EXPECT_LE(biggest_step, 4u) << "at most 4 admissions per cycle";
  EXPECT_GE(biggest_step, 1u);
  EXPECT_LE(fake.dial_targets().size(), 60u);
}

TEST_F(TwoHosts, ADiffSidecarPostThatFailedIsTriedAgainUntilItLands) {
  auto& a = add_side("dev-a", false);
  // Recreated with a short repair period.
  a.rooms = ChatRooms::create(a.host, ChatRoomsOptions{.base_url = fake.base() + "//", .tokens = tokens, .http = &http,
                                                       .registry = nullptr, .diff_retry = 200ms});
  diffs::PublishedDiff diff;
  diff.checkout_id = "co-1";
  diff.cwd = "/work/repo";
  diff.diff.branch = "main";
  diff.diff.patch = "+line\n";
  diff.diff.additions = 1;
  diff.diff.checksum = "sum-1";
  fake.answer_status("/diff/c2", 503, 1);
  a.rooms->publish_diff(diff, {"c1", "c2"});
  EXPECT_TRUE(eventually([&] { return fake.diff_posts("c2").size() == 1; })) << "c2 was never retried";
  EXPECT_EQ(fake.diff_posts("c1").size(), 1u) << "a chat that got it is not posted again";
  const auto body = fake.diff_posts("c2").front();
  EXPECT_TRUE(body.starts_with(R"({"chatId":"c2","deviceId":"dev-a","checkoutPath":"/work/repo","branch":"main",)"))
      << body;
  EXPECT_NE(body.find(R"("patch":"+line\n","files":[],"additions":1,"deletions":0,"truncated":false,"publishedAt":)"),
            std::string::npos)
      << body;

  // The same diff again posts nothing; a newer one goes to both.
  a.rooms->publish_diff(diff, {"c1", "c2"});
  diff.diff.checksum = "sum-2";
  a.rooms->publish_diff(diff, {"c1", "c2"});
  EXPECT_TRUE(eventually([&] { return fake.diff_posts("c1").size() == 2 && fake.diff_posts("c2").size() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.diff_posts("c1").size(), 2u);
  EXPECT_EQ(fake.diff_posts("c2").size(), 2u);
}

TEST_F(TwoHosts, AnOlderTranscriptIsSalvagedIntoAnEmptyRoomDocumentOnce) {
  auto registry = std::make_shared<dochost::testing::FakeRegistry>();
  registry->set("c1", 2u, "dev-a");
  auto& a = add_side("dev-a", false, registry);
  // The room's document has no messages; the older one kept beside it has two.
  auto empty = doc::ChatDoc::init_meta("c1");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(a.store->save_snapshot_at("c1", *(*empty)->export_snapshot(), 0, 2));
  ASSERT_TRUE(a.store->save_snapshot("c1.pre-chat2", dochost::testing::snapshot_of({message("m1"), message("m2")}, "c1")));
  const auto journals = a.dir.path() / "journals";
  std::filesystem::create_directories(journals);
  { std::ofstream(journals / "c1.jsonl") << "{}\n"; }
  a.rooms = ChatRooms::create(a.host, ChatRoomsOptions{.base_url = fake.base(), .tokens = tokens, .http = &http,
                                                       .registry = registry, .journals_dir = journals,
                                                       .salvage_first_delay = 50ms, .salvage_retry = 100ms});
  a.rooms->start();
  ASSERT_TRUE(eventually([&] { return a.messages("c1") == "m1 m2"; })) << a.messages("c1");
  // Once there, the room's document is left alone: a second salvage adds
  // nothing. (While the room still sends the first one's rows back, a
  // salvage gives up as "doc gained entries mid-salvage"; it is asked again.)
  std::string last_error;
  ASSERT_TRUE(eventually([&] {
    auto again = rt::block_on(runtime, a.rooms->salvage_transcript("c1"));
    if (!again) last_error = again.error().message();
    return again.has_value();
  })) << last_error;
  EXPECT_EQ(a.messages("c1"), "m1 m2");
  // And another device gets the salvaged transcript through the room.
  auto& b = add_side("dev-b", true, registry);
  (void)b.open("c1");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2"; })) << b.messages("c1");
}

TEST_F(TwoHosts, AWakeJobIsServedByACatchUpAndFinishedOnce) {
  auto& a = add_side("dev-a");
  auto& b = add_side("dev-b");
  a.append("c1", "m1");
  (void)b.open("c1");
  ASSERT_TRUE(eventually([&] { return b.messages("c1") == "m1"; }));
  a.append("c1", "m2");
  ASSERT_TRUE(b.store->schedule_job("c1", "wake"));
  auto waiting = [&] {
    auto v = b.store->job_version("c1", "wake");
    return !v || v->has_value();
  };
  EXPECT_TRUE(eventually([&] { return !waiting(); })) << "the wake job was never finished";
  EXPECT_EQ(b.messages("c1"), "m1 m2");
}

TEST_F(TwoHosts, ARoomThatLostItsStateGetsAServerResetCheckpointAndANewcomerAgrees) {
  auto& a = add_side("dev-a");
  a.append("c1", "m1");
  a.append("c1", "m2");
  ASSERT_TRUE(eventually([&] { return fake.rows("c1").size() >= 2 && a.outbox_rows("c1") == 0; }));
  fake.lose_state("c1", 0);
  fake.drop_sockets("c1");
  ASSERT_TRUE(eventually([&] { return !fake.posted_checkpoints("c1").empty(); })) << "no server-reset checkpoint";
  const auto posted = fake.posted_checkpoints("c1").back();
  EXPECT_TRUE(eventually([] { return logged({"chat2 checkpoint posted", "reason=server-reset"}); }));
  if (::testing::Test::HasFailure()) for (const auto& l : test::LogCapture::instance().lines()) std::cerr << l;
  EXPECT_EQ(posted.authorization, "Bearer room-token");
  EXPECT_FALSE(posted.frontier.empty());

  // A device that joins now starts from that checkpoint.
  auto& b = add_side("dev-b");
  (void)b.open("c1");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2"; })) << b.messages("c1");
  a.append("c1", "m3");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2 m3"; })) << b.messages("c1");
}

// Both sides hold every id, in one order, with one version vector, and
// nothing waits in either outbox.
::testing::AssertionResult in_step(Side& a, Side& b, const std::vector<std::string>& ids) {
  const auto on_a = a.messages("c1");
  const auto on_b = b.messages("c1");
  if (on_a != on_b) return ::testing::AssertionFailure() << "A has " << on_a << ", B has " << on_b;
  for (const auto& id : ids)
    if ((" " + on_a + " ").find(" " + id + " ") == std::string::npos)
      return ::testing::AssertionFailure() << id << " missing from " << on_a;
  const auto da = a.open("c1")->doc;
  const auto db = b.open("c1")->doc;
  crdt::VersionVector va, vb;
  {
    auto edit = da->lock();
    va = da->document().version();
  }
  {
    auto edit = db->lock();
    vb = db->document().version();
  }
  if (!(va == vb)) return ::testing::AssertionFailure() << "the version vectors differ";
  a.rooms->retirer().flush();
  b.rooms->retirer().flush();
  if (a.outbox_rows("c1") != 0 || b.outbox_rows("c1") != 0)
    return ::testing::AssertionFailure() << a.outbox_rows("c1") << " and " << b.outbox_rows("c1") << " outbox rows";
  return ::testing::AssertionSuccess();
}

// A room that restarts without some of its rows hands their sequence
// numbers out again. Here A writes over the HTTP fallback while the room
// refuses sockets, so the room's head is back at B's cursor before B
// returns: B can tell only by the row under its cursor, which now holds
// other bytes. Afterwards both sides write again and must agree.
TEST_F(TwoHosts, ARoomThatForgotHalfItsRowsAndCountedPastTheCursorAgainIsNoticedAndRefilled) {
  auto& a = add_side("dev-a");
  auto& b = add_side("dev-b");
  a.append("c1", "m1");
  a.append("c1", "m2");
  (void)b.open("c1");
  ASSERT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2"; })) << b.messages("c1");
  b.append("c1", "n1");
  b.append("c1", "n2");
  ASSERT_TRUE(eventually([&] { return in_step(a, b, {"m1", "m2", "n1", "n2"}); })) << in_step(a, b, {}).message();
  const auto head = fake.head("c1");

  fake.refuse_dials(true);
  fake.lose_state("c1", head / 2);
  fake.drop_sockets("c1");
  // A writes over the HTTP fallback until the room counted up to the old
  // head again.
  std::vector<std::string> ids{"m1", "m2", "n1", "n2"};
  for (int i = 3; fake.head("c1") < head; ++i) {
    ASSERT_LT(i, 20) << "the room's head stays at " << fake.head("c1");
    const auto before = fake.head("c1");
    ids.push_back("m" + std::to_string(i));
    a.append("c1", ids.back());
    ASSERT_TRUE(eventually([&] { return fake.head("c1") > before; }, 15s)) << "the fallback pushed nothing";
  }
  fake.refuse_dials(false);
  ids.push_back("m-last");
  a.append("c1", ids.back());
  ids.push_back("n3");
  b.append("c1", ids.back());
  EXPECT_TRUE(eventually([&] { return in_step(a, b, ids); }, 30s)) << in_step(a, b, ids).message();
  EXPECT_TRUE(logged({"server lost state (rows numbered anew)"}));
}

// A room that restarts with nothing numbers from 1 again; each side's
// history has to come back from that side: the hosting side's reset
// checkpoint does not hold the rows it never saw.
TEST_F(TwoHosts, ARoomThatForgotEverythingGetsBothSidesHistoryBack) {
  auto registry = std::make_shared<dochost::testing::FakeRegistry>();
  registry->set("c1", 2u, "dev-a");
  auto& a = add_side("dev-a", true, registry);
  auto& b = add_side("dev-b", true, registry);
  a.append("c1", "m1");
  (void)b.open("c1");
  b.append("c1", "n1");
  ASSERT_TRUE(eventually([&] { return in_step(a, b, {"m1", "n1"}); })) << in_step(a, b, {}).message();
  // B's next row reaches the room but not A, whose rooms are stopped.
  rt::block_on(runtime, a.rooms->shutdown());
  b.append("c1", "n2");
  ASSERT_TRUE(eventually([&] {
    b.rooms->retirer().flush();
    return b.outbox_rows("c1") == 0;
  }));
  fake.lose_state("c1", 0);
  fake.drop_sockets("c1");
  a.append("c1", "m2");
  a.rooms = ChatRooms::create(
      a.host, ChatRoomsOptions{.base_url = fake.base(), .tokens = tokens, .http = &http, .registry = registry});
  a.rooms->start();
  b.append("c1", "n3");
  EXPECT_TRUE(eventually([&] { return in_step(a, b, {"m1", "m2", "n1", "n2", "n3"}); }, 30s))
      << in_step(a, b, {"m1", "m2", "n1", "n2", "n3"}).message();
}

// A checkpoint names the cursor as the rows it covers. Away from a room
// that restarted without its later rows, the cursor counts in the numbering
// the room lost: a checkpoint naming it would stand for rows the room
// numbers anew, and every device resuming from it would skip them. Here the
// room has rows but no checkpoint when it restarts, and the bootstrap
// watcher would post one on its first look (3 s after the join).
TEST_F(TwoHosts, NoCheckpointNamesACursorTheRoomMayHaveNumberedAnew) {
  auto& a = add_side("dev-a");
  a.append("c1", "m1");
  a.append("c1", "m2");
  a.append("c1", "m3");
  ASSERT_TRUE(eventually([&] {
    a.rooms->retirer().flush();
    return fake.head("c1") >= 3 && a.outbox_rows("c1") == 0;
  })) << fake.head("c1");
  ASSERT_TRUE(fake.posted_checkpoints("c1").empty()) << "posted before the restart";
  fake.refuse_dials(true);
  fake.lose_state("c1", 1);
  fake.drop_sockets("c1");
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(fake.posted_checkpoints("c1").empty())
      << "posted while away, covering " << fake.posted_checkpoints("c1").front().seq_covered << " under a head of "
      << fake.head("c1");
  fake.refuse_dials(false);
  ASSERT_TRUE(eventually([&] { return !fake.posted_checkpoints("c1").empty(); }, 30s));
  for (const auto& posted : fake.posted_checkpoints("c1")) EXPECT_LE(posted.seq_covered, fake.head("c1"));
  // A newcomer resuming from that checkpoint gets everything.
  auto& b = add_side("dev-b");
  (void)b.open("c1");
  a.append("c1", "m4");
  EXPECT_TRUE(eventually([&] { return in_step(a, b, {"m1", "m2", "m3", "m4"}); }, 30s))
      << in_step(a, b, {"m1", "m2", "m3", "m4"}).message();
}

TEST_F(TwoHosts, ABootstrapCheckpointTheServiceRefusedIsPostedAgainWithoutARejoin) {
  auto& a = add_side("dev-a", false);
  a.append("c1", "m1");
  fake.answer_status("/chat2/c1/checkpoint", 503, 2);
  a.rooms->start();
  ASSERT_TRUE(eventually([&] { return !fake.posted_checkpoints("c1").empty(); }, 20s)) << "never posted again";
  EXPECT_TRUE(logged({"chat2 checkpoint rejected", "status=503"}));
  EXPECT_TRUE(eventually([] { return logged({"chat2 checkpoint posted", "reason=bootstrap"}); }));
  EXPECT_EQ(fake.dial_targets().size(), 1u) << "the room was joined once";
}

TEST_F(TwoHosts, AChatWrittenOfflineReachesItsRoomWhole) {
  auto& a = add_side("dev-a", false);
  a.append("c1", "m1");
  a.append("c1", "m2");
  EXPECT_GT(a.outbox_rows("c1"), 0u) << "the outbox keeps what no room took yet";
  EXPECT_EQ(fake.rows("c1").size(), 0u);
  a.rooms->start();
  ASSERT_TRUE(eventually([&] { return a.outbox_rows("c1") == 0; })) << "outbox not drained";
  // The room has rows but no checkpoint: one is posted for it.
  EXPECT_TRUE(eventually([&] { return !fake.posted_checkpoints("c1").empty(); }, 15s)) << "no bootstrap checkpoint";
  EXPECT_TRUE(eventually([] { return logged({"chat2 checkpoint posted", "reason=bootstrap"}); }));

  auto& b = add_side("dev-b");
  (void)b.open("c1");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2"; })) << b.messages("c1");
}

TEST_F(TwoHosts, AnOlderGenerationChatIsSeededIntoItsRoomAndFlippedOnce) {
  auto registry = std::make_shared<dochost::testing::FakeRegistry>();
  registry->set("c1", std::nullopt, "dev-a");  // the older generation, hosted by dev-a
  auto& a = add_side("dev-a", true, registry);
  a.append("c1", "m1");
  {
    // A tool call whose output the seed moves into a sidecar.
    auto entry = message("m2");
    doc::part::Tool tool;
    tool.id = "t1";
    tool.call = doc::tool::Exec{"ls"};
    tool.resolved = true;
    tool.output = "file-a\nfile-b\n";
    entry.parts.push_back(doc::MessagePart(std::move(tool)));
    ASSERT_TRUE(a.open("c1")->doc->append_message(entry));
  }
  EXPECT_LT(a.open("c1")->room_gen, 2u);
  auto flips = [&] {
    std::lock_guard lock(registry->mutex);
    return registry->flips.size();
  };
  ASSERT_TRUE(eventually([&] { return flips() == 1; })) << "not flipped";
  const auto posted = fake.posted_checkpoints("c1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].seq_covered, 0u);
  auto copy = a.store->has_snapshot("c1.pre-chat2");
  EXPECT_TRUE(copy && *copy) << "the older snapshot is kept";
  EXPECT_TRUE(eventually([&] { return a.open("c1")->room_gen == 2; }));
  EXPECT_EQ(a.messages("c1"), "m1 m2");

  // Another device opens it as a room chat and gets the seed.
  auto& b = add_side("dev-b", true, registry);
  (void)b.open("c1");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2"; })) << b.messages("c1");
  a.append("c1", "m3");
  EXPECT_TRUE(eventually([&] { return b.messages("c1") == "m1 m2 m3"; })) << b.messages("c1");
  EXPECT_EQ(flips(), 1u);
  EXPECT_EQ(a.rooms->seeds_done(), 1u);

  // The tool output travelled as a sidecar and reads back on the other device.
  EXPECT_EQ(fake.blob("c1/t1").value_or("-"), "file-a\nfile-b\n");
  auto text = rt::block_on(runtime, b.rooms->sidecars().fetch("c1/t1"));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "file-a\nfile-b\n");
  auto missing = rt::block_on(runtime, b.rooms->sidecars().fetch("c1/nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sidecar fetch: HTTP 404");
}

TEST_F(TwoHosts, ASeedWhoseSidecarIsNotStoredStopsBeforeItsFlip) {
  auto registry = std::make_shared<dochost::testing::FakeRegistry>();
  registry->set("c1", std::nullopt, "dev-a");
  fake.answer_status("/blob/", 503, 0);
  auto& a = add_side("dev-a", true, registry);
  {
    auto entry = message("m1");
    doc::part::Tool tool;
    tool.id = "t1";
    tool.call = doc::tool::Exec{"ls"};
    tool.resolved = true;
    tool.output = "file-a\nfile-b\n";
    entry.parts.push_back(doc::MessagePart(std::move(tool)));
    ASSERT_TRUE(a.open("c1")->doc->append_message(entry));
  }
  ASSERT_TRUE(eventually([] { return logged({"chat2 seed failed", "tool sidecar not stored"}); }, 15s));
  {
    std::lock_guard lock(registry->mutex);
    EXPECT_TRUE(registry->flips.empty());
  }
  EXPECT_TRUE(fake.posted_checkpoints("c1").empty()) << "nothing replaces the chat without its payloads";
  EXPECT_LT(a.open("c1")->room_gen, 2u);
  auto messages = a.open("c1")->doc->read_messages();
  ASSERT_TRUE(messages);
  const auto& tool = std::get<doc::part::Tool>(messages->front().parts.back());
  EXPECT_EQ(tool.output, "file-a\nfile-b\n");
  EXPECT_FALSE(tool.output_ref);
}

// The chat's open record, when the host has it open.
std::shared_ptr<dochost::OpenChat> open_record(dochost::DocHost& host, std::string_view chat) {
  for (auto& c : host.open_chats())
    if (c->chat_id == chat) return c;
  return nullptr;
}

bool caught_up(dochost::OpenChat& chat) {
  auto slot = chat.lock_chat_client();
  return chat.chat_client && chat.chat_client->is_caught_up();
}

bool wake_waiting(sync::DocsStore& store, std::string_view chat) {
  auto v = store.job_version(chat, "wake");
  return !v || v->has_value();
}

TEST_F(TwoHosts, AChatOpenedForDurableWorkKeepsItsSyncForTheQuietTimeOnceTheUserOpensOrFocusesIt) {
  struct Case {
    const char* chat;
    std::function<void(dochost::DocHost&, const std::string&)> use;  // none: the user leaves it alone
  };
  const Case cases[] = {
      {"left-alone", {}},
      {"opened", [](dochost::DocHost& host, const std::string& id) { ASSERT_TRUE(host.open_chat(id)); }},
      {"focused", [](dochost::DocHost& host, const std::string& id) { ASSERT_TRUE(host.focus_chat(id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    const std::string id = c.chat;
    auto& a = sim_side("dev-a");
    // Stored, not open, with a wake job: the admission opens it for that.
    ASSERT_TRUE(a.store->save_snapshot_at(id, dochost::testing::snapshot_of({message("m1")}, id), 0, 2));
    ASSERT_TRUE(a.store->schedule_job(id, "wake"));
    // Its room keeps the client out until the user has had the chat.
    fake.refuse_dials(true);
    ASSERT_TRUE(cycles_until([&] { return a.rooms->admitted_count() == 1; }));
    ASSERT_TRUE(open_record(*a.host, id));
    if (c.use) c.use(*a.host, id);
    fake.refuse_dials(false);
    auto torn_down = cycles_until([&] { return a.rooms->admitted_count() == 0; }, 250);
    ASSERT_TRUE(torn_down);
    if (c.use) {
      EXPECT_GE(*torn_down, 100) << "torn down before 10 s of quiet";
    } else {
      EXPECT_LT(*torn_down, 50) << "the durable work was done; its sync waited for the quiet time";
    }
    rt::block_on(runtime, a.rooms->shutdown());
  }
}

TEST_F(TwoHosts, AnOlderGenerationChatHostedElsewhereIsLeftToItsDeviceAndItsWakeJobFinishedUnlessTheRegistrySaysChat2) {
  struct Case {
    const char* chat;
    bool open;  // the older document is open here before the admission sees it
    std::optional<std::uint32_t> room_gen;  // of the registry row, when the admission sees it
    bool admitted;
    bool wake_kept;
  };
  const Case cases[] = {
      {"stored-older", false, std::nullopt, false, false},
      {"open-older", true, std::nullopt, false, false},
      {"open-chat2-row", true, 2, false, true},
      {"stored-chat2-row", false, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    const std::string id = c.chat;
    auto registry = std::make_shared<dochost::testing::FakeRegistry>();
    registry->set(id, std::nullopt, "dev-b");
    auto& a = add_side("dev-a", false, registry, &sim);
    ASSERT_TRUE(a.store->save_snapshot_at(id, dochost::testing::snapshot_of({message("m1")}, id), 0, 1));
    std::shared_ptr<dochost::OpenChat> held;
    if (c.open) {
      held = a.open(id);
      ASSERT_LT(held->room_gen, 2u);
    }
    registry->set(id, c.room_gen, "dev-b");
    ASSERT_TRUE(a.store->schedule_job(id, "wake"));
    a.rooms->start();
    if (c.admitted) {
      // Opened by the admission, as chat2 (its sync may be over already).
      EXPECT_TRUE(cycles_until([&] {
        auto chat = open_record(*a.host, id);
        return chat && chat->room_gen == 2;
      }));
      rt::block_on(runtime, a.rooms->shutdown());
      continue;
    }
    if (!c.wake_kept) EXPECT_TRUE(cycles_until([&] { return !wake_waiting(*a.store, id); }, 50));
    for (int n = 0; n < 30; ++n) cycle();
    EXPECT_EQ(a.rooms->admitted_count(), 0u);
    EXPECT_EQ(wake_waiting(*a.store, id), c.wake_kept);
    if (held) EXPECT_FALSE(held->sync_wanted.load()) << "it no longer asks for a sync";
    rt::block_on(runtime, a.rooms->shutdown());
  }
}

TEST_F(TwoHosts, AWakeJobIsNotHeldByPendingCommandsOfAChatAnotherDeviceHosts) {
  struct Case {
    const char* chat;
    const char* host_device;
    bool wake_kept;
  };
  for (const auto& c : {Case{"elsewhere", "dev-b", false}, Case{"here", "dev-a", true}}) {
    SCOPED_TRACE(c.chat);
    const std::string id = c.chat;
    auto registry = std::make_shared<dochost::testing::FakeRegistry>();
    registry->set(id, 2, c.host_device);
    auto& a = add_side("dev-a", false, registry, &sim);
    auto chat = a.open(id);
    ASSERT_EQ(chat->room_gen, 2u);
    // Pending, and in no ledger of this device: the hosting device runs it.
    ASSERT_TRUE(chat->doc->append_command(dochost::testing::command("cmd-1", "dev-x", doc::CommandStatus::Pending)));
    a.rooms->start();
    ASSERT_TRUE(cycles_until([&] { return a.rooms->admitted_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return caught_up(*chat); }));
    ASSERT_TRUE(a.store->schedule_job(id, "wake"));
    if (!c.wake_kept) EXPECT_TRUE(cycles_until([&] { return !wake_waiting(*a.store, id); }, 100));
    for (int n = 0; n < 30; ++n) cycle();
    EXPECT_EQ(wake_waiting(*a.store, id), c.wake_kept);
    rt::block_on(runtime, a.rooms->shutdown());
  }
}

TEST_F(TwoHosts, AnOlderGenerationChatWhoseRegistryRowCannotBeReadWaitsForIt) {
  auto registry = std::make_shared<dochost::testing::FakeRegistry>();
  registry->set("c1", std::nullopt, "dev-a");
  auto& a = add_side("dev-a", false, registry, &sim);
  auto chat = a.open("c1");
  ASSERT_LT(chat->room_gen, 2u);
  {
    std::lock_guard lock(registry->mutex);
    registry->unreadable = true;
  }
  a.rooms->start();
  EXPECT_TRUE(cycles_until([] { return logged({"sync admission eligibility deferred", "c1", "unreadable"}); }, 50));
  for (int n = 0; n < 10; ++n) cycle();
  EXPECT_EQ(a.rooms->admitted_count(), 0u) << "not seeded on a guess of who hosts it";
  {
    std::lock_guard lock(registry->mutex);
    registry->unreadable = false;
  }
  EXPECT_TRUE(cycles_until([&] { return a.rooms->admitted_count() == 1; }, 50));
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
