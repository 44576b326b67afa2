// What this device reads of a paired host and how it merges it: the row
// readers (the host's own rows only, a bad element drops the item), the
// EngineInfo reader with both spellings of the synced scope, the host's
// device row, the merge by key and the merged watch stream.
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/watch.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/remote_peers/merged_watch.hpp"
#include "engine/remote_peers/peer_rows.hpp"
#include "fake_host.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using testing::parsed;

// Joins one field of the rows in their order, so a single comparison checks both which rows are
// there and how they are sorted. Each row must have the field, as the result of find() is used
// unchecked.
std::string ids(const json::Array& rows, std::string_view key = "id") {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.find(key)->as_string();
  return out;
}

TEST(PeerRows, MergeKeepsLocalRowsFirstAndAddsUnknownPeerRows) {
  struct Case {
    std::string local, peers, merged;
  };
  // In the second case the peer's "a" is dropped because a local row has that id, and "x" is
  // appended. The last case shows that nothing is sorted: "z" stays before "y", as the peer sent
  // them.
  const std::vector<Case> cases = {
      {R"([{"id":"a"},{"id":"b"}])", "[]", "a,b"},
      {R"([{"id":"a","v":"local"}])", R"([{"id":"a","v":"peer"},{"id":"x"}])", "a,x"},
      {"[]", R"([{"id":"x"},{"id":"x"}])", "x,x"},  // peer rows are not compared with one another
      {R"([{"id":"b"}])", R"([{"id":"z"},{"id":"y"}])", "b,z,y"},
  };
  for (const auto& c : cases) {
    auto merged = merge_by_key(parsed(c.local).as_array(), parsed(c.peers).as_array(), "id");
    EXPECT_EQ(ids(merged), c.merged) << c.local << " + " << c.peers;
  }
  // The ids alone cannot tell which of two equal rows survived, so this writes the row out: its
  // "v" is still "local".
  auto shadowed = merge_by_key(parsed(R"([{"id":"a","v":"local"}])").as_array(),
                               parsed(R"([{"id":"a","v":"peer"}])").as_array(), "id");
  EXPECT_EQ(json::write(json::Value(shadowed)), R"([{"id":"a","v":"local"}])");
}

// Two different outcomes: a well-formed row of another device is just left out, while one
// malformed row makes the whole item unreadable.
TEST(PeerRows, OnlyTheHostsRowsAreKeptAndABadElementDropsTheItem) {
  const std::string chat = R"({"id":"c1","deviceId":"host-a","archived":false,"createdAt":"2026-01-01T00:00:00Z"})";
  const std::string other = R"({"id":"c2","deviceId":"phone","archived":false,"createdAt":"2026-01-01T00:00:00Z"})";
  // Both chats read correctly, so only the deviceId decides: "c2" belongs to "phone" and is
  // skipped.
  auto rows = read_host_rows(RowKind::Chats, parsed("[" + chat + "," + other + "]"), "host-a");
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids(*rows), "c1");
  // Without `archived` a chat does not read; nor does an item that is no array.
  EXPECT_FALSE(read_host_rows(RowKind::Chats, parsed("[" + chat + R"(,{"id":"c3","deviceId":"host-a","createdAt":"2026-01-01T00:00:00Z"}])"), "host-a"));
  EXPECT_FALSE(read_host_rows(RowKind::Chats, parsed(R"({"chats":[]})"), "host-a"));
  EXPECT_FALSE(read_host_rows(RowKind::Spaces, parsed(R"([{"id":"s1","deviceId":"host-a","gitDetected":false,"createdAt":"2026-01-01T00:00:00Z"}])"), "host-a"))
      << "a space without a path";
  EXPECT_FALSE(read_host_rows(RowKind::Sessions, parsed(R"([{"chatId":"c1","deviceId":"host-a","status":"sleeping","updatedAt":"2026-01-01T00:00:00Z","runningSubagents":0}])"), "host-a"))
      << "an unknown activity";

  // The result has two layers: the outer one says whether the item could be read, the inner one
  // whether the host's own row was in it.
  auto device = read_host_device(parsed(R"([{"id":"phone","name":"P","platform":"ios"},{"id":"host-a","name":"H","platform":"linux"}])"), "host-a");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((**device).find("platform")->as_string(), "linux");
  // A list without the host's row is still a good answer, so the outer layer is set and the inner
  // one is empty.
  auto none = read_host_device(parsed(R"([{"id":"phone","name":"P","platform":"ios"}])"), "host-a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(PeerRows, EngineInfoReadsBothSpellingsOfTheSyncedScope) {
  struct Case {
    std::string answer;
    bool reads;
  };
  // The synced scope may also come as an object with the key "sync". Unknown fields such as
  // "extra" are ignored, but an unknown scope, a missing deviceId or an answer that is no object
  // makes the reading fail.
  const std::vector<Case> cases = {
      {R"({"deviceId":"h","workspaceScope":"synced"})", true},
      {R"({"deviceId":"h","workspaceScope":"sync"})", true},
      {R"({"deviceId":"h","workspaceScope":{"sync":null}})", true},
      {R"({"deviceId":"h","workspaceScope":"local","extra":1})", true},
      {R"({"deviceId":"h","workspaceScope":"cloud"})", false},
      {R"({"workspaceScope":"local"})", false},
      {R"("h")", false},
  };
  for (const auto& c : cases) {
    auto info = read_engine_info(parsed(c.answer));
    EXPECT_EQ(info.has_value(), c.reads) << c.answer;
  }
  // Having a value doesn't tell which scope was read, so one older-looking spelling is followed
  // through to the enum.
  EXPECT_EQ(read_engine_info(parsed(R"({"deviceId":"h","workspaceScope":"sync"})"))->workspace_scope,
            api::WorkspaceScope::Synced);
}

TEST(PeerRows, TheHostsDeviceRowComesFromItsRecordAndWhatItReports) {
  auto host = testing::known_host("host-a", {});
  // With nothing reported, the platform is "unknown" and the rest comes from the stored record.
  // The last argument is in milliseconds: 1,700,000,100,000 is 100 seconds after the pairing at
  // 1,700,000,000 seconds, so 22:13:20 becomes 22:15:00.
  auto bare = host_device_record(host, std::nullopt, std::nullopt, 1'700'000'100'000);
  EXPECT_EQ(json::write(bare),
            R"({"id":"host-a","name":"Office","platform":"unknown","lastSeenAt":"2023-11-14T22:15:00Z",)"
            R"("createdAt":"2023-11-14T22:13:20Z","capabilities":["direct-link-host"]})");
  // The stored name wins over the reported "Work", while the platform is taken from the report.
  // "direct-link-host" is already in the list and must not be added twice.
  auto reported = parsed(R"({"id":"host-a","name":"Work","platform":"macos","version":"1.2","cursorSdkVersion":"0.1",)"
                         R"("capabilities":["a","direct-link-host"]})");
  auto full = host_device_record(host, reported, std::nullopt, 1'700'000'100'000);
  EXPECT_EQ(full.find("name")->as_string(), "Office");
  EXPECT_EQ(full.find("platform")->as_string(), "macos");
  EXPECT_EQ(json::write(*full.find("capabilities")), R"(["a","direct-link-host"])");
  // EngineInfo goes before the device row: its capabilities replace the reported ones, so "a" is
  // gone, and its SDK version 0.2 beats 0.1. The direct-link mark is added to its list as well.
  api::EngineInfo info{.device_id = "host-a", .cursor_sdk_version = "0.2", .capabilities = {"b"}};
  auto with_info = host_device_record(host, reported, info, 0);
  EXPECT_EQ(json::write(*with_info.find("capabilities")), R"(["b","direct-link-host"])");
  EXPECT_EQ(with_info.find("cursorSdkVersion")->as_string(), "0.2");
}

// Gives the stream tests a simulated runtime, where start() launches a coroutine and finish()
// brings it to its result.
struct MergedWatch : test::SimulatedRuntime {};

TEST_F(MergedWatch, PeerChangesGiveNewItemsAndTheLocalEndEndsIt) {
  // The channel stands in for the local watch, so the test decides when a local item, an error or
  // nothing arrives.
  auto [tx, rx] = rt::unbounded_channel<rpc::RpcResult<json::Value>>();
  tx.try_send(parsed(R"([{"id":"l1"}])"));
  rt::WatchSender<PeerViews> peers{PeerViews{}};
  auto stream = merge_with_peers(std::make_unique<rpc::ChannelStream>(std::move(rx)), peers.subscribe(), RowKind::Chats);
  // The coroutine uses the test's variables by reference; that holds because finish() completes it
  // before this lambda returns.
  auto next = [&] {
    auto h = start([&]() -> rt::Awaitable<std::string> {
      auto step = co_await stream->next();
      if (!step) co_return "err: " + step.error().text();
      co_return *step ? json::write(**step) : std::string("end");
    });
    return finish(h).value();
  };
  EXPECT_EQ(next(), R"([{"id":"l1"}])");
  // No local item arrives here. The stream has kept the last one and merges it again with the new
  // peer rows, where the peer's "l1" gives way to the local one.
  peers.modify([](PeerViews& v) { v.chats = parsed(R"([{"id":"p1"},{"id":"l1"}])").as_array(); });
  EXPECT_EQ(next(), R"([{"id":"l1"},{"id":"p1"}])");
  // The other way round: a new local item is merged with the peer rows seen last.
  tx.try_send(parsed(R"([{"id":"l1"},{"id":"l2"}])"));
  EXPECT_EQ(next(), R"([{"id":"l1"},{"id":"l2"},{"id":"p1"}])");
  // A local error is passed on once and ends the merged stream, although both senders are still
  // alive.
  tx.try_send(rpc::rpc_fail(rpc::RpcError::message("gone")));
  EXPECT_EQ(next(), "err: gone");
  EXPECT_EQ(next(), "end");
}

// A local watch that gives its items as text: with no peer row to merge in
// the local text goes out byte for byte as it came (never read into a tree
// and written again); with peer rows the item is the merge, as next() gives.
TEST_F(MergedWatch, PreparedLocalItemsPassAsTheyCameWhileNoPeerRowJoins) {
  // Offers both forms of an item: the call operator reads the text into a tree, which a merge
  // needs, and prepare() copies the bytes as they are.
  struct Rows {
    json::Value operator()(const std::string& text) { return parsed(text); }
    rpc::PreparedOk prepare(const std::string& text) {
      // The size is given first, and the callback then has to fill exactly that many bytes.
      return rpc::PreparedOk::build_item(text.size(), [&](char* out) { std::memcpy(out, text.data(), text.size()); });
    }
  };
  // Held in an optional so that the test can destroy the sender later, which ends the watch. The
  // blank before the closing bracket is deliberate: it would be lost if the text were parsed and
  // written again.
  std::optional<rt::WatchSender<std::string>> local{std::in_place, R"([{"id":"l1"} ])"};
  rt::WatchSender<PeerViews> peers{PeerViews{}};
  auto stream =
      merge_with_peers(dispatch::make_watch_stream(local->subscribe(), Rows{}), peers.subscribe(), RowKind::Chats);
  EXPECT_TRUE(stream->prepares_items);
  auto next = [&] {
    auto h = start([&]() -> rt::Awaitable<std::string> {
      auto step = co_await stream->next_prepared();
      if (!step) co_return "err: " + step.error().text();
      if (!*step) co_return std::string("end");
      EXPECT_TRUE((**step).is_item());
      // Copied into a string, because the step is gone once the coroutine returns.
      co_return std::string((**step).value());
    });
    return finish(h).value();
  };
  EXPECT_EQ(next(), R"([{"id":"l1"} ])");
  peers.modify([](PeerViews& v) { v.chats = parsed(R"([{"id":"p1"},{"id":"l1"}])").as_array(); });
  EXPECT_EQ(next(), R"([{"id":"l1"},{"id":"p1"}])");
  local->send(R"([{"id":"l1"},{"id":"l2"}])");
  EXPECT_EQ(next(), R"([{"id":"l1"},{"id":"l2"},{"id":"p1"}])");
  // Removing the peer rows is a change too, so it gives an item, now without "p1".
  peers.modify([](PeerViews& v) { v.chats.clear(); });
  EXPECT_EQ(next(), R"([{"id":"l1"},{"id":"l2"}])");
  // The odd blank again: after a merge the stream must go back to passing the bytes through.
  local->send(R"([ {"id":"l3"}])");
  EXPECT_EQ(next(), R"([ {"id":"l3"}])");
  // Destroying the local sender ends the merged stream, even though the peers' sender still
  // exists.
  local.reset();
  EXPECT_EQ(next(), "end");
}

TEST(MergedWatchKinds, SessionsMergeByChatAndOtherMethodsStayAsTheyAre) {
  // Session rows are matched by "chatId", the field that names them, where device rows use "id". A
  // method whose rows are not merged, such as WatchQueue, gives an empty result.
  EXPECT_EQ(watched_rows(api::Method::WatchSessions), RowKind::Sessions);
  EXPECT_EQ(row_key(RowKind::Sessions), "chatId");
  EXPECT_EQ(row_key(RowKind::Devices), "id");
  EXPECT_FALSE(watched_rows(api::Method::WatchQueue));
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
