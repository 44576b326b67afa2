// The engine program over a registry it cannot read: a change-log record,
// or the registry snapshot, with bad bytes stops the start with the file,
// the table and the record named and "nothing was changed", and both are
// still there, as they were, afterwards.
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "apps/engine_process.hpp"
#include "base/runtime/clock.hpp"
#include "engine/workspace/snapshot_store.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::workspace {
namespace {

using namespace std::chrono_literals;

// The span borrows the string's bytes. A temporary argument therefore lasts only for the full
// expression it appears in, which is enough for the store calls below.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DamagedRegistry, ARecordOrTheSnapshotThatDoesNotReadIsRefusedNamingItAndKept) {
  apps::testing::EngineHome home;
  const std::filesystem::path profile = home.data / "profiles" / "local";
  {
    // A first run over the new home leaves a database with a registry snapshot in it for the cases
    // to damage. It has to end before the test opens the same file itself.
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.out() << engine.err();
    client->send(1, "StopEngine", "null");
    ASSERT_TRUE(engine.wait_for(60s)) << "the engine did not stop";
  }
  const std::filesystem::path file = profile / "docs.sqlite3";
  ASSERT_TRUE(std::filesystem::exists(file));
  // Yields null when the store does not open, after recording the failure; each caller asserts on
  // the result before using it.
  auto open_store = [&] {
    auto docs = sync::DocsStore::open(profile, {.clock = rt::system_clock()});
    EXPECT_TRUE(docs) << docs.error().text();
    return docs ? *docs : nullptr;
  };
  // JSON cut off inside an array, so it cannot parse. The same string is compared with the stored
  // text at the end.
  const std::string damaged_snapshot = "{\"rows\": [";
  struct Case {
    const char* name;
    // Returns void because ASSERT_TRUE needs that. A failed assertion in here leaves just the
    // lambda, and the loop body carries on.
    std::function<void(sync::DocsStore&)> damage;
    std::string place;
  };
  // The cases share one profile and must run in this order: the second starts with the damaged
  // record the first one left behind.
  const Case cases[] = {
      {"a change-log record",
       [](sync::DocsStore& docs) {
         ASSERT_TRUE(docs.add_outbox_batch(DocsSnapshotStore::doc_id, "damaged-1", bytes_of("{x")));
       },
       file.string() + " (table chat_outbox, record damaged-1 of registry1)"},
      // Saved over the record, which the save drops.
      {"the snapshot",
       [&](sync::DocsStore& docs) {
         // Covering the outbox through damaged-1 removes that record, so the bad snapshot is the
         // one thing left for the engine to name. With the record still there, the message could
         // be about either of them.
         ASSERT_TRUE(docs.save_snapshot(DocsSnapshotStore::doc_id, bytes_of(damaged_snapshot),
                                        sync::CoveredOutbox{.through_batch = "damaged-1"}));
       },
       file.string() + " (table snapshots, record registry1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope lets go of the store before the engine starts on the same file.
      auto docs = open_store();
      ASSERT_TRUE(docs);
      c.damage(*docs);
    }
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto status = engine.wait_for(60s);
    ASSERT_TRUE(status) << "the engine did not stop";
    // The engine has to end by itself with status 1. A crash, or a normal stop with status 0,
    // would fail here.
    EXPECT_EQ(*status, 1);
    const std::string said = engine.err() + engine.out();
    // The error and standard output are joined, so the message may appear on either. The match
    // ends at the opening bracket, which leaves the wording of the reason free.
    EXPECT_NE(said.find(c.place + " does not read ("), std::string::npos) << said;
    EXPECT_NE(said.find("nothing was changed, the file was left as it is"), std::string::npos) << said;
    auto docs = open_store();
    ASSERT_TRUE(docs);
    auto records = docs->load_outbox(DocsSnapshotStore::doc_id);
    ASSERT_TRUE(records);
    auto snapshot = docs->load_snapshot_text(DocsSnapshotStore::doc_id);
    // Two checks in one: the load worked, and there is a snapshot. This holds in the first case as
    // well, where the snapshot is the one from the first run.
    ASSERT_TRUE(snapshot && *snapshot);
    // The table named in the expected message tells the cases apart. With the bad record, that
    // record must still be the single entry; with the bad snapshot, the outbox is empty and the
    // text is unchanged.
    if (c.place.find("chat_outbox") != std::string::npos) {
      ASSERT_EQ(records->size(), 1u);
      EXPECT_EQ(records->front().batch_id, "damaged-1");
    } else {
      EXPECT_TRUE(records->empty());
      EXPECT_EQ(**snapshot, damaged_snapshot);
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::workspace
