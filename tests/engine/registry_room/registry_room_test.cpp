// The registry room link of two workspace hosts against the fake sync
// service on a real runtime: the room's address, rows in step through the
// hosts' own writers, the client slot filled while joined, a sign-out
// that leaves the room, and Mutate calls that were refused (a full disk, a
// chat not yet received) never reaching the room.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/mutate/mutate_params.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/workspace/mutate_arm.hpp"
#include "sync/store/docs_store.hpp"

#include "engine/registry_room/connectivity.hpp"
#include "engine/registry_room/registry_room.hpp"
#include "engine/registry_room/tripwire.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/snapshot_store.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/fixed_tokens.hpp"
#include "support/refusing_change_log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;

// Polls on the calling thread, while the hosts and rooms go on working on the runtime's threads.
// Returns at the first true answer, so a generous limit costs time only when the condition fails.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final 10 ms sleep
  // still counts. A limit of zero also gets this one check.
  return done();
}

TEST(RegistryRoomUrl, TheRoomPathCarriesTheOrganisation) {
  struct Case {
    std::string base, org, url;
  };
  // The scheme follows the base, http to ws and https to wss, and slashes at the end of the base
  // are dropped. The organisation is percent-encoded, "a b/c" becoming a%20b%2Fc, so a slash in
  // its name cannot add a path segment.
  for (const auto& c : {Case{"http://127.0.0.1:8787", "org-1", "ws://127.0.0.1:8787/registry/org-1/ws"},
                        Case{"https://sync.example/", "o1", "wss://sync.example/registry/o1/ws"},
                        Case{"https://sync.example//", "a b/c", "wss://sync.example/registry/a%20b%2Fc/ws"}})
    EXPECT_EQ(registry_room_url(c.base, c.org), c.url) << c.base;
}

// Members are destroyed from the last to the first: the device lets go of its room, then of its
// host, and the folder the host's store was opened in goes last.
struct Device {
  test::TempDir dir;
  std::shared_ptr<workspace::WorkspaceHost> host;
  std::shared_ptr<RegistryRoom> room;
};

// The order of the members matters here too: the devices are destroyed before the tokens, the fake
// service and the runtime that their rooms were given.
struct RegistryRoomLink : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  test::FakeSync fake;
  std::shared_ptr<test::FixedTokens> tokens = std::make_shared<test::FixedTokens>("T0k");
  std::vector<std::unique_ptr<Device>> devices;

  RegistryRoomLink() { test::LogCapture::instance("debug"); }
  // This body runs before any member is destroyed, so each room can finish its shutdown on a
  // runtime that still works and against a fake service that still answers.
  ~RegistryRoomLink() override {
    for (auto& d : devices)
      if (d->room) rt::block_on(runtime, d->room->shutdown());
  }

  using StoreFor = std::function<std::shared_ptr<workspace::SnapshotStore>(const std::filesystem::path& folder)>;

  // The organisation of a device whose sign-in moves between them; each
  // one's registry is kept in a folder of its own.
  struct Following {
    // The test sets the organisation on its own thread while a room may ask for it from a runtime
    // thread. get returns a copy, so no reference to org is used after the lock is released.
    mutable std::mutex mutex;
    std::string org = "org-1";
    void set(std::string o) {
      std::lock_guard lock(mutex);
      org = std::move(o);
    }
    std::string get() const {
      std::lock_guard lock(mutex);
      return org;
    }
  };

  // Without follow the device stays in org-1. With it, the host gets a way to open another
  // organisation's copy and the room a way to ask for the current organisation. The reference
  // returned stays valid when more devices are added, because the vector holds pointers and moves
  // just those when it grows.
  Device& add(const std::string& id, const StoreFor& store_for = {}, std::shared_ptr<Following> follow = nullptr) {
    auto d = std::make_unique<Device>();
    workspace::WorkspaceHostOptions o{.clock = rt::system_clock()};
    o.device_id = id;
    o.device_name = id;
    o.platform = "linux";
    o.registry_scope = "local";
    o.org_id = "org-1";
    o.edge = workspace::EdgeSettings{fake.base()};
    o.local_only = false;
    o.engine_version = "0.4.0";
    if (follow)
      o.open_copy = [folder = d->dir.path()](const std::string& org) -> Result<workspace::RegistryCopy> {
        // org-1 maps to the device's own folder, the one the default store below opens, and org-2
        // to the subfolder "org-2". A return to org-1 therefore finds the rows the host started
        // with.
        const auto at = org == "org-1" ? folder : folder / org;
        std::filesystem::create_directories(at);
        return workspace::RegistryCopy{.snapshots = std::make_shared<workspace::FileSnapshotStore>(at), .legacy = nullptr};
      };
    auto store = store_for ? store_for(d->dir.path())
                           : std::make_shared<workspace::FileSnapshotStore>(d->dir.path());
    auto host = workspace::load_workspace_host(std::move(store), o);
    EXPECT_TRUE(host);
    d->host = *host;
    // The room is told org-1 here whatever follow says. When follow names another organisation, or
    // none, the tests expect the answer of current_org to decide.
    d->room = RegistryRoom::create({.host = d->host,
                                    .device_id = id,
                                    .org = "org-1",
                                    .current_org = follow ? std::function<std::string()>([follow] { return follow->get(); })
                                                          : std::function<std::string()>(),
                                    .base_url = fake.base(),
                                    .tokens = tokens,
                                    .executor = runtime.executor(),
                                    .clock = rt::system_clock()});
    d->room->start();
    devices.push_back(std::move(d));
    return *devices.back();
  }
  // Queues the row operation directly and does not pass through Mutate. An upsert needs no earlier
  // row, so the tests can title a chat such as "c1" that was never created, which a renameChat
  // call would refuse.
  static void write_title(workspace::WorkspaceHost& host, const std::string& chat, const std::string& title) {
    host.write([&](registry::RegistryDoc& doc) {
      doc.queue_row_op("chats", chat, registry::RowOpKind::Upsert, {{"title", json::Value(title)}});
    });
  }
  // A missing row, a missing title and a title that is not a string all count as a mismatch, so
  // this can be polled before the row has arrived.
  static bool has_title(const workspace::WorkspaceHost& host, const std::string& chat, const std::string& title) {
    return host.read([&](const registry::RegistryDoc& doc) {
      auto row = doc.row_value("chats", chat);
      if (!row) return false;
      auto it = row->fields.find("title");
      return it != row->fields.end() && it->second.is_string() && it->second.as_string() == title;
    });
  }
  // Counts lines, not occurrences, over all that has been captured so far. A test that needs an
  // exact number for a message other tests also cause has to subtract the count it took at its
  // start.
  std::size_t log_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : test::LogCapture::instance().lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(RegistryRoomLink, TwoHostsShareTheirWritesThroughTheRoom) {
  auto& a = add("dev-a");
  auto& b = add("dev-b");
  ASSERT_TRUE(eventually([&] { return a.host->client_synced() && b.host->client_synced(); }));
  EXPECT_GT(a.room->room_activity_ms(), 0);
  // Read after both hosts are in step and before A writes, so the comparison below has a starting
  // point that the new row must move past.
  const auto before = b.host->revision();
  write_title(*a.host, "c1", "made on A");
  ASSERT_TRUE(eventually([&] { return has_title(*b.host, "c1", "made on A"); }));
  // The writer bumps the revision once it has let go of the registry.
  EXPECT_TRUE(eventually([&] { return b.host->revision() > before; })) << "rows from the room bump the revision";
  write_title(*b.host, "c1", "renamed on B");
  ASSERT_TRUE(eventually([&] { return has_title(*a.host, "c1", "renamed on B"); }));
  // An empty pending list on both sides means that no row operation still waits to be sent or
  // confirmed, so the look at the room's rows below does not race with the devices' own rows.
  ASSERT_TRUE(eventually([&] {
    return a.host->read([](const registry::RegistryDoc& d) { return d.pending().empty(); }) &&
           b.host->read([](const registry::RegistryDoc& d) { return d.pending().empty(); });
  }));
  // Both devices' own rows reached the room.
  std::set<std::string> device_rows;
  for (const auto& row : fake.registry_rows("org-1"))
    if (row.kind == "devices") device_rows.insert(row.id);
  EXPECT_TRUE(device_rows.contains("dev-a") && device_rows.contains("dev-b"));
  // A presence beat of B raises B's last-seen time in A's device list.
  ASSERT_TRUE(eventually([&] {
    return a.host->read([](const registry::RegistryDoc& d) { return d.row_exists("devices", "dev-b"); });
  }));
  // A fixed time instead of the clock's, so that finding exactly this value in A's list points to
  // this beat and not to an ordinary one.
  const std::int64_t beat = 1'900'000'000'000;
  ASSERT_TRUE(b.host->queue_presence_beat(beat));
  auto devices = a.host->watch_devices();
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : *devices.get())
      if (d.id == "dev-b" && d.last_seen_at == registry::registry_time(beat)) return true;
    return false;
  }));
  // The token travels only in the dial's query.
  for (const auto& line : test::LogCapture::instance().lines()) EXPECT_EQ(line.find("T0k"), std::string::npos) << line;
}

TEST_F(RegistryRoomLink, AFailedJoinIsRetriedAndASignOutLeavesTheRoom) {
  // Set before the device is added, because add starts the room at once and its first dial has to
  // fail.
  fake.refuse_dials(true);
  auto& a = add("dev-a");
  ASSERT_TRUE(eventually([&] { return log_count("registry room join failed; retrying") >= 1; }));
  EXPECT_FALSE(a.host->client_synced());
  fake.refuse_dials(false);
  ASSERT_TRUE(eventually([&] { return a.host->client_synced(); }, 10s));
  EXPECT_GE(log_count("registry room joined"), 1u);
  // The flag is set before the change is announced, so a room woken by the announcement already
  // finds the user signed out. The other way round it could look too early and stay joined.
  tokens->signed_out = true;
  tokens->changes.send(1);
  ASSERT_TRUE(eventually([&] { return log_count("registry credentials removed; leaving room") == 1; }));
  ASSERT_TRUE(eventually([&] { return !a.host->client_synced(); }));
  EXPECT_TRUE(eventually([&] { return fake.open_sockets(test::FakeSync::registry_room("org-1")) == 0; }));
}

// While the sign-in names no organisation the room syncs nothing, and the
// connectivity view says so; once one is named it joins that room.
TEST_F(RegistryRoomLink, OutsideEveryRoomTheConnectivityIsDisabled) {
  auto follow = std::make_shared<Following>();
  // Emptied before add, since Following starts out as org-1 and the room would otherwise join that
  // on its first look.
  follow->set("");
  auto& a = add("dev-a", {}, follow);
  auto state = [&] { return read_connectivity(a.room.get(), nullptr).state; };
  ASSERT_TRUE(eventually([&] { return state() == api::ConnectivityState::Disabled; }));
  EXPECT_EQ(fake.open_sockets(test::FakeSync::registry_room("org-1")), 0u);
  // Storing the name tells nobody. The send on the next line is what makes the room ask again, so
  // it has to come second.
  follow->set("org-1");
  tokens->changes.send(1);
  EXPECT_TRUE(eventually([&] { return state() == api::ConnectivityState::Connected; }));
}

TEST_F(RegistryRoomLink, ARoomAfterASwitchGetsOnlyItsOwnOrganisationsCopy) {
  // Earlier tests may have logged the same line. Taking the count before the device exists also
  // shows that the first opening of org-1 is not logged as a move, as the total at the end is two.
  const auto moves_before = log_count("registry: opened the organisation's own copy");
  auto follow = std::make_shared<Following>();
  auto& a = add("dev-a", {}, follow);
  // B has no follow and stays in org-1 throughout, which makes it the witness that nothing of
  // org-2 arrives there.
  auto& b = add("dev-b");
  ASSERT_TRUE(eventually([&] { return a.host->client_synced() && b.host->client_synced(); }));
  write_title(*a.host, "c-one", "of org-1");
  ASSERT_TRUE(eventually([&] { return has_title(*b.host, "c-one", "of org-1"); }));

  follow->set("org-2");
  tokens->changes.send(1);
  // Both conditions are needed: client_synced alone could still be true from the room of org-1,
  // and an open socket alone does not say that the join is complete.
  ASSERT_TRUE(eventually([&] {
    return fake.open_sockets(test::FakeSync::registry_room("org-2")) == 1 && a.host->client_synced();
  }));
  EXPECT_FALSE(has_title(*a.host, "c-one", "of org-1")) << "the rows of the organisation left";
  write_title(*a.host, "c-two", "of org-2");
  // Looks at the fake service's own rows, not at a host's. Deleted rows count as held, so a row
  // that came over and was then removed would still be noticed.
  const auto holds = [&](const std::string& org, const std::string& chat) {
    for (const auto& row : fake.registry_rows(org))
      if (row.kind == "chats" && row.id == chat) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return holds("org-2", "c-two"); }));

  // Back in the first organisation: its copy as it was, nothing of the second.
  follow->set("org-1");
  tokens->changes.send(2);
  // Two sockets in org-1 are A's and B's, and none in org-2 shows that A has left it and does not
  // sit in both rooms.
  ASSERT_TRUE(eventually([&] {
    return fake.open_sockets(test::FakeSync::registry_room("org-2")) == 0 &&
           fake.open_sockets(test::FakeSync::registry_room("org-1")) == 2 && a.host->client_synced();
  }));
  EXPECT_TRUE(has_title(*a.host, "c-one", "of org-1"));
  EXPECT_FALSE(has_title(*a.host, "c-two", "of org-2"));
  // A write after the return shows that the room is working again for A, and not just that the old
  // copy was loaded from disk.
  write_title(*a.host, "c-one", "renamed back home");
  ASSERT_TRUE(eventually([&] { return has_title(*b.host, "c-one", "renamed back home"); }));
  // Neither room ever held the other's rows.
  EXPECT_FALSE(holds("org-2", "c-one"));
  EXPECT_FALSE(holds("org-1", "c-two"));
  EXPECT_FALSE(has_title(*b.host, "c-two", "of org-2"));
  // Two moves: from org-1 to org-2, and back.
  EXPECT_EQ(log_count("registry: opened the organisation's own copy") - moves_before, 2u);
}

// Mutate as the RPC answers it, waiting until the change is kept: the reply
// as text, or "err: " and the error.
std::string kept_mutate(rt::Runtime& runtime, const std::shared_ptr<workspace::WorkspaceHost>& host,
                        std::string_view params) {
  // The params must be valid JSON, as the parsed value is used straight away. Valid JSON that is
  // not a proper mutation comes back as "err: bad params".
  auto read = api::read_mutate_params(*json::parse(params));
  if (!read) return "err: bad params: " + read.error().message();
  auto services = std::make_shared<workspace::MutateServices>();
  services->registry = host;
  // Holds the test's thread until the mutation has been saved or refused, so the host can be
  // checked as soon as the reply is there.
  auto done = rt::block_on(runtime, workspace::apply_mutation_kept(services, *read));
  if (!done) return "err: " + dispatch::call_failure(done.error()).text();
  return json::write(*done);
}

TEST_F(RegistryRoomLink, AChangeRefusedOnAFullDiskNeverLeavesTheDevice) {
  // Filled by the callback below, which add runs before it returns, so log is set by the time the
  // test uses it. The test keeps its own handle to switch refusals on and off later.
  std::shared_ptr<test::RefusingChangeLog> log;
  auto& a = add("dev-a", [&](const std::filesystem::path& folder) {
    auto docs = sync::DocsStore::open(folder, {.clock = rt::system_clock()});
    EXPECT_TRUE(docs) << docs.error().text();
    log = std::make_shared<test::RefusingChangeLog>(*docs, folder);
    return log;
  });
  auto& b = add("dev-b");
  ASSERT_TRUE(eventually([&] { return a.host->client_synced() && b.host->client_synced(); }));
  auto mutate = [&](std::string_view params) { return kept_mutate(runtime, a.host, params); };
  ASSERT_EQ(mutate(R"({"op":"createChat","chatId":"c1","deviceId":"dev-a"})"), R"({"ok":true})");
  ASSERT_EQ(mutate(R"({"op":"renameChat","chatId":"c1","title":"kept"})"), R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return has_title(*b.host, "c1", "kept"); }));
  // Gives the whole row as text, so a comparison notices a change to any field, a new config or
  // archived flag as well as a title. A missing row reads "none".
  const auto row_on = [](const workspace::WorkspaceHost& host, std::string_view table, std::string_view id) {
    return host.read([&](const registry::RegistryDoc& doc) {
      auto row = doc.row_value(table, id);
      return row ? json::write(registry::fields_object(*row)) : std::string("none");
    });
  };
  const auto before = row_on(*a.host, "chats", "c1");
  // B must hold the very same row before refusals start. Otherwise a late but rightful update
  // could be taken for a refused change that got through.
  ASSERT_TRUE(eventually([&] { return row_on(*b.host, "chats", "c1") == before; }));

  // While a record is being written, the client is woken by the queued
  // batch and then sends two presence beats, one after the other: the
  // second goes out only after the client has looked at what is queued.
  log->full = true;
  // Lives outside the callback so that it keeps rising from one run to the next: the first run
  // sends times ending in 001 and 002, the second 003 and 004. A frame left from an earlier run
  // thus cannot satisfy the wait.
  std::int64_t beat = 1'900'000'000'000;
  log->while_refusing = [&] {
    for (int i = 0; i < 2; ++i) {
      const std::string at = "\"at\":" + std::to_string(++beat);
      ASSERT_TRUE(a.host->queue_presence_beat(beat));
      ASSERT_TRUE(eventually([&] {
        for (const auto& frame : fake.received(test::FakeSync::registry_room("org-1")))
          if (frame.header.find(at) != std::string::npos) return true;
        return false;
      }));
    }
  };
  // Covers changes to an existing row, a deletion and new rows in two tables. Most carry a text
  // that the scan of the frames at the end can look for; deleteChat has none, so the check of the
  // row's deleted flag stands in for it.
  const std::vector<std::string> refused{
      R"({"op":"renameChat","chatId":"c1","title":"refused"})",
      R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"mock","sandbox":"danger-full-access"}})",
      R"({"op":"setChatArchived","chatId":"c1","archived":true})",
      R"({"op":"deleteChat","chatId":"c1"})",
      R"({"op":"createSpace","spaceId":"s-refused","deviceId":"dev-a","path":"/refused"})",
      R"({"op":"createChat","chatId":"c-refused","deviceId":"dev-a"})",
  };
  for (const auto& params : refused) {
    SCOPED_TRACE(params);
    // The reply must name the failed save, and the row in memory must be back to what it was, so
    // the host does not show a change it could not keep.
    EXPECT_TRUE(mutate(params).starts_with("err: registry snapshot save failed: sqlite: database or disk is full"));
    EXPECT_EQ(row_on(*a.host, "chats", "c1"), before);
  }

  // Space returns: a later change goes through the room, and nothing
  // refused went before it.
  log->full = false;
  log->while_refusing = nullptr;
  ASSERT_EQ(mutate(R"({"op":"createChat","chatId":"c-after","deviceId":"dev-a"})"), R"({"ok":true})");
  // The new chat on B shows that A's later change went through, and A's empty pending list shows
  // that nothing is still waiting to go. Only then do the checks that something is absent mean
  // anything.
  ASSERT_TRUE(eventually([&] {
    return b.host->read([](const registry::RegistryDoc& d) { return d.row_exists("chats", "c-after"); }) &&
           a.host->read([](const registry::RegistryDoc& d) { return d.pending().empty(); });
  }));
  for (const auto* host : {a.host.get(), b.host.get()}) {
    EXPECT_EQ(row_on(*host, "chats", "c1"), before);
    EXPECT_EQ(row_on(*host, "chats", "c-refused"), "none");
    EXPECT_EQ(row_on(*host, "spaces", "s-refused"), "none");
  }
  for (const auto& row : fake.registry_rows("org-1"))
    if (row.kind == "chats" && row.id == "c1") {
      EXPECT_FALSE(row.deleted);
    }
  // Looks through the frames themselves, because a refused change that was sent and later
  // overwritten would leave no trace in the final rows. "refused" also matches the ids s-refused
  // and c-refused.
  for (const auto& frame : fake.received(test::FakeSync::registry_room("org-1")))
    for (const char* text : {"refused", "danger-full-access", "\"archived\":true"})
      EXPECT_EQ(frame.header.find(text), std::string::npos) << frame.header;
}

TEST_F(RegistryRoomLink, ARenameOfAChatNotYetHereIsRefusedAndOneAfterItArrivesIsKept) {
  auto& a = add("dev-a");
  auto& b = add("dev-b");
  // B is in step before it tries the rename, so the refusal below comes from the missing chat and
  // not from a room it has yet to join.
  ASSERT_TRUE(eventually([&] { return a.host->client_synced() && b.host->client_synced(); }));
  // B has not heard of the chat: a rename would be dropped, so it is
  // refused rather than answered ok.
  EXPECT_EQ(kept_mutate(runtime, b.host, R"({"op":"renameChat","chatId":"c1","title":"early"})"),
            "err: Session no longer exists");
  EXPECT_EQ(kept_mutate(runtime, b.host, R"({"op":"setChatArchived","chatId":"c1","archived":true})"),
            "err: Session no longer exists");
  ASSERT_EQ(kept_mutate(runtime, a.host, R"({"op":"createChat","chatId":"c1","deviceId":"dev-a"})"),
            R"({"ok":true})");
  // Without this wait the rename could reach B ahead of the row and be refused like the early one.
  ASSERT_TRUE(eventually(
      [&] { return b.host->read([](const registry::RegistryDoc& d) { return d.row_exists("chats", "c1"); }); }));
  ASSERT_EQ(kept_mutate(runtime, b.host, R"({"op":"renameChat","chatId":"c1","title":"renamed on B"})"),
            R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return has_title(*a.host, "c1", "renamed on B"); }));
}

}  // namespace
}  // namespace tessarin::engine::registry_room

namespace tessarin::engine::registry_room {
namespace {

TEST(Tripwire, ProbesOnceThenRedialsOnlyAfterSixtyThousandAndOneMilliseconds) {
  // One call of step: the time in milliseconds, whether no other device is live at that time, and
  // the action expected.
  struct Step {
    std::int64_t now;
    bool no_live;
    TripwireAction want;
  };
  // Never armed: never fires.
  Tripwire idle;
  // A silence of 1,000,000 ms is far beyond the redial limit, yet nothing happens, as no step with
  // a live peer came first.
  for (const auto& s : {Step{0, true, TripwireAction::none}, Step{1'000'000, true, TripwireAction::none}})
    EXPECT_EQ(idle.step(s.now, s.no_live), s.want) << s.now;
  Tripwire t;
  // The limit runs from the probe, not from the last live peer: with the probe at 2,000, step
  // 62,000 is exactly 60,000 later and 62,001 is the first past it. The peer heard at 93,000 ends
  // the second wait, so 94,000 probes afresh and does not count on from 92,000.
  const std::vector<Step> steps = {
      {1'000, false, TripwireAction::none},     // a live peer arms it
      {2'000, true, TripwireAction::probe},     // dark: one probe
      {32'000, true, TripwireAction::none},     // still dark, before the limit
      {62'000, true, TripwireAction::none},     // exactly 60,000 ms: not yet
      {62'001, true, TripwireAction::redial},   // 60,001 ms: redial, disarmed
      {90'000, true, TripwireAction::none},     // disarmed until a peer is live
      {91'000, false, TripwireAction::none},    // re-armed
      {92'000, true, TripwireAction::probe},
      {93'000, false, TripwireAction::none},    // heard again before the redial
      {94'000, true, TripwireAction::probe},    // armed, not probed: probes again
  };
  // One Tripwire takes all the steps and remembers what came before, so their order is part of the
  // test and a step put in between can change the results after it.
  for (const auto& s : steps) EXPECT_EQ(t.step(s.now, s.no_live), s.want) << s.now;
}

TEST(Tripwire, OnlyOtherDevicesHeardWithinTheLiveWindowAreLive) {
  // At time 100,000 the entry "me" is the device itself and is left out, "fresh" was heard 39,999
  // ms ago and counts, and "old" was heard 45,000 ms ago and does not, which leaves one.
  const std::map<std::string, std::int64_t> recent = {{"me", 100'000}, {"fresh", 60'001}, {"old", 55'000}};
  EXPECT_EQ(live_peers(recent, "me", 100'000), 1u);
  EXPECT_EQ(live_peers({}, "me", 100'000), 0u);
}

}  // namespace
}  // namespace tessarin::engine::registry_room
