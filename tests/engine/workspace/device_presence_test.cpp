// The presence answer the device-room links ask before dialling a device.
#include "support.hpp"

#include "base/runtime/runtime.hpp"
#include "engine/workspace/relay_presence.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_tokens.hpp"

namespace tessarin::engine::workspace {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view peer = "dev-b";

// A room client without a network: tests set its connection state and the times it reports, and
// nudges and beats do nothing. The host shares the object, so a change made after attach() shows
// in the next answer.
struct RoomClient final : RegistryClientHandle {
  bool up = true;
  // Device id to the wall time, in milliseconds, at which the room last heard from it.
  std::map<std::string, std::int64_t> heard;
  void nudge() override {}
  bool synced() const override { return true; }
  void queue_presence_beat(std::int64_t) override {}
  std::map<std::string, std::int64_t> recent_presence() const override { return heard; }
  bool connected() const override { return up; }
};

// Without a last_seen the field is left out of the row altogether, not written as null.
registry::FieldMap device_fields(std::string_view id, std::optional<std::int64_t> last_seen) {
  // (the device's name and platform are required of a "devices" row)
  registry::FieldMap f;
  f.emplace("id", json::Value(std::string(id)));
  f.emplace("name", json::Value(std::string("Other machine")));
  f.emplace("platform", json::Value(std::string("linux")));
  if (last_seen) f.emplace("lastSeenAt", json::Value(*last_seen));
  return f;
}

// Ages are measured on a simulated clock, so a test can sit exactly on a limit. The host is given
// a pointer to that clock and works in the directory, so it is declared after both and released
// before them.
class DevicePresenceTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto options = host_options(&clock);
    // Queued writes stay queued, as with a room to send them to.
    options.local_only = false;
    host = load_host(dir.path(), std::move(options));
    ASSERT_TRUE(host);
  }
  std::int64_t now() const { return clock.wall_ms(); }
  void attach() { host->attach_client(client); }
  // The row is only queued here; it stays pending until accept_queued() runs.
  void write_device(std::optional<std::int64_t> last_seen, std::string_view id = peer) {
    host->write([&](registry::RegistryDoc& doc) {
      doc.queue_row_op("devices", std::string(id), registry::RowOpKind::Upsert, device_fields(id, last_seen));
    });
  }
  // The queued writes become the room's accepted rows.
  void accept_queued() {
    // Plays the room's part: the folded row, with the queued change in it, is stored as accepted,
    // and then its batch is dropped. Dropping the batch first would discard the change before it
    // was stored.
    host->with_doc([](registry::RegistryDoc& doc) {
      for (auto batch : doc.take_unsent_batches()) {
        for (const auto& op : batch.ops) {
          auto row = doc.folded_row(op.kind, op.id);
          if (row) doc.store_row(*row);
        }
        doc.drop_batch(batch.batch);
      }
    });
  }
  DevicePresence ask() const { return host->device_presence(peer); }

  rt::SimClock clock;
  TempDir dir;
  std::shared_ptr<WorkspaceHost> host;
  std::shared_ptr<RoomClient> client = std::make_shared<RoomClient>();
};

TEST_F(DevicePresenceTest, ThisDeviceIsOnlineWithoutARowOrARoom) {
  // No client is attached yet, so this answer comes from the id alone, while the peer stays
  // unknown.
  EXPECT_EQ(host->device_presence(test_device), DevicePresence::online);
  EXPECT_EQ(ask(), DevicePresence::unknown);
}

// The room's fresh time for the peer stays in place throughout, so the offline answers can come
// only from the deletion.
TEST_F(DevicePresenceTest, ADeletedRowIsOfflineEvenWhilePresenceArrives) {
  attach();
  client->heard[std::string(peer)] = now();
  write_device(now());
  accept_queued();
  EXPECT_EQ(ask(), DevicePresence::online);

  // Queued, not yet accepted by the room: it already counts.
  host->write([](registry::RegistryDoc& doc) { doc.queue_row_deletes({{"devices", std::string(peer)}}); });
  // Makes sure the delete is still pending; otherwise the next check would repeat the accepted
  // case.
  ASSERT_FALSE(host->read([](const registry::RegistryDoc& doc) { return doc.pending().empty(); }));
  EXPECT_EQ(ask(), DevicePresence::offline);
  accept_queued();
  EXPECT_EQ(ask(), DevicePresence::offline);

  // Written again afterwards: the device is back.
  write_device(now());
  EXPECT_EQ(ask(), DevicePresence::online);
}

// Both signals are 400 s old, enough for offline, yet the answer stays unknown with no client
// attached and with one that is not connected. Once the client is up, the same signals give
// offline.
TEST_F(DevicePresenceTest, WithoutAConnectedRoomClientOtherDevicesAreUnknown) {
  client->heard[std::string(peer)] = now() - 400'000;
  host->record_relay_alive(std::string(peer), now() - 400'000);
  EXPECT_EQ(ask(), DevicePresence::unknown);
  client->up = false;
  attach();
  EXPECT_EQ(ask(), DevicePresence::unknown);
  client->up = true;
  EXPECT_EQ(ask(), DevicePresence::offline);
}

// Under 45,000 ms is online, from there to 299,999 is unknown, and 300,000 or more is offline. No
// rows are written, so the signals decide alone. With the room at 400,000 and the relay at
// 100,000, the later signal is 100,000 ms old, hence unknown.
TEST_F(DevicePresenceTest, TheAgeOfTheLatestSignalDecides) {
  attach();
  struct Case {
    std::optional<std::int64_t> room_age;
    std::optional<std::int64_t> relay_age;
    DevicePresence want;
  };
  const Case cases[] = {
      {44'900, {}, DevicePresence::online},
      {45'000, {}, DevicePresence::unknown},
      {299'999, {}, DevicePresence::unknown},
      {300'000, {}, DevicePresence::offline},
      {{}, 44'999, DevicePresence::online},
      {{}, 300'000, DevicePresence::offline},
      // The later of the two wins.
      {400'000, 10'000, DevicePresence::online},
      {10'000, 400'000, DevicePresence::online},
      {400'000, 100'000, DevicePresence::unknown},
      // A time ahead of this device's clock is fresh.
      {-5'000, {}, DevicePresence::online},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case keeps an earlier case's relay time from counting in a later one.
    const auto device = "dev-" + std::to_string(n++);
    if (c.room_age) client->heard[device] = now() - *c.room_age;
    if (c.relay_age) host->record_relay_alive(device, now() - *c.relay_age);
    EXPECT_EQ(host->device_presence(device), c.want)
        << "room " << c.room_age.value_or(-1) << " relay " << c.relay_age.value_or(-1);
  }
  // Differences saturate rather than wrap.
  client->heard["dev-oldest"] = std::numeric_limits<std::int64_t>::min();
  client->heard["dev-latest"] = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(host->device_presence("dev-oldest"), DevicePresence::offline);
  EXPECT_EQ(host->device_presence("dev-latest"), DevicePresence::online);
}

// Nothing is ever heard from the peer here, so the answer rests on how long the client has been
// attached and on the row's lastSeenAt.
TEST_F(DevicePresenceTest, SilenceCountsOnlyAfterAMinuteWithTheRoomAndAnOldLastSeen) {
  attach();
  const auto attached = now();
  write_device(attached - 360'000);
  // The row is already old enough at this point, 419 s, so the 59 s with the room are what hold
  // the answer at unknown. Two seconds later it turns offline.
  clock.set_wall_ms(attached + 59'000);
  EXPECT_EQ(ask(), DevicePresence::unknown);
  clock.set_wall_ms(attached + 61'000);
  EXPECT_EQ(ask(), DevicePresence::offline);

  // Last seen 120 s ago by the current clock: the room's silence counts by now, but the row is too
  // recent for offline.
  write_device(attached + 61'000 - 120'000);
  EXPECT_EQ(ask(), DevicePresence::unknown);
  host->write([](registry::RegistryDoc& doc) {
    registry::FieldMap drop;
    // The null takes the time out of the row. With no last-seen time, silence alone does not make
    // a device offline.
    drop.emplace("lastSeenAt", json::Value(nullptr));
    doc.queue_row_op("devices", std::string(peer), registry::RowOpKind::Update, std::move(drop));
  });
  EXPECT_EQ(ask(), DevicePresence::unknown);
  // A device the registry does not know stays unknown too.
  EXPECT_EQ(host->device_presence("dev-z"), DevicePresence::unknown);
}

// The four devices cover a connected host, a host that is not connected, a reply that is not JSON
// and a missing page. Only the first of these counts as a sign of life.
TEST_F(DevicePresenceTest, TheRelayVouchesForQuietDevicesWhoseHostIsConnected) {
  tessarin::test::FakeHttpServer edge;
  edge.set("/device/dev-b/status", {200, {{"Content-Type", "application/json"}}, R"({"hostConnected":true})"});
  edge.set("/device/dev-c/status", {200, {{"Content-Type", "application/json"}}, R"({"hostConnected":false})"});
  edge.set("/device/dev-d/status", {200, {}, "not json"});
  // dev-e: 404.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  // The fake server speaks plain HTTP on this machine, which the client has to be told to allow.
  // The client runs on the runtime's executor, so the runtime is declared first and outlives it.
  http::Client http(runtime.executor(), {.clock = rt::system_clock(), .allow_loopback_http = true});
  attach();
  clock.set_wall_ms(now() + 61'000);  // the room's silence counts now
  for (auto id : {"dev-b", "dev-c", "dev-d", "dev-e"}) write_device(now() - 400'000, id);
  // dev-c was heard in the room 50 s ago: quiet, so it is asked about too.
  client->heard["dev-c"] = now() - 50'000;
  refresh_views(*host, false);
  // Offline before the pass: 61 s with the room, nothing heard, and a row 400 s old. The online
  // answer after the pass therefore comes from the relay.
  EXPECT_EQ(ask(), DevicePresence::offline);

  const RelayPresenceOptions options{.host = host,
                                     .tokens = std::make_shared<tessarin::test::FixedTokens>("relay-token"),
                                     .http = &http,
                                     .base_url = edge.base() + "/",
                                     .clock = rt::system_clock()};
  // The result counts the devices the relay vouched for, not those asked about: four requests go
  // out and one succeeds.
  EXPECT_EQ(rt::block_on(runtime, relay_presence_pass(options)), 1u);
  EXPECT_EQ(ask(), DevicePresence::online);
  // A host that is not connected adds nothing and takes nothing away: the 50 s old room signal
  // still gives unknown.
  EXPECT_EQ(host->device_presence("dev-c"), DevicePresence::unknown);
  EXPECT_EQ(host->device_presence("dev-e"), DevicePresence::offline);
  for (auto id : {"dev-b", "dev-c", "dev-d", "dev-e"})
    EXPECT_EQ(edge.count(std::string("/device/") + id + "/status"), 1u) << id;
  EXPECT_EQ(edge.count("/device/dev-a/"), 0u);  // never this device
  EXPECT_EQ(edge.requests().front().header("authorization").value_or(""), "Bearer relay-token");
  // The published list shows dev-b seen now; the rows are left alone.
  auto devices = host->watch_devices().get();
  auto b = std::ranges::find_if(*devices, [](const auto& d) { return d.id == "dev-b"; });
  ASSERT_NE(b, devices->end());
  // The time is the host's simulated now, although the pass itself is given the system clock.
  EXPECT_EQ(b->last_seen_at, registry::registry_time(now()));
  EXPECT_EQ(field(*host, "devices", "dev-b", "lastSeenAt"), std::to_string(now() - 400'000));

  // Seen just now: the next pass leaves dev-b out.
  EXPECT_EQ(rt::block_on(runtime, relay_presence_pass(options)), 0u);
  // The count for dev-b stays at one while dev-c, still quiet, is asked a second time.
  EXPECT_EQ(edge.count("/device/dev-b/status"), 1u);
  EXPECT_EQ(edge.count("/device/dev-c/status"), 2u);
  EXPECT_EQ(relay_status_url("https://edge.example//", "d1"), "https://edge.example/device/d1/status");
  // Stops the client while the runtime it works on still exists.
  http.shutdown();
}

}  // namespace
}  // namespace tessarin::engine::workspace
