// Reading the workspace document of earlier engines and turning it into
// registry upserts: the fixture is written with this engine's own CRDT
// document, as the old engines laid it out.
#include "engine/workspace/legacy_workspace.hpp"

#include "support.hpp"
#include "support/legacy_workspace.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

using test::LegacyRow;
using test::LogCapture;

std::unique_ptr<crdt::Document> imported(const std::vector<std::uint8_t>& bytes) {
  auto doc = std::make_unique<crdt::Document>(7);
  auto done = doc->import(bytes);
  EXPECT_TRUE(done) << done.error().message();
  return doc;
}

LegacyWorkspace read_rows(const std::vector<LegacyRow>& rows) {
  return read_legacy_workspace(*imported(test::legacy_workspace_bytes(rows)));
}

std::vector<std::string> op_texts(const std::vector<registry::RowOp>& ops) {
  std::vector<std::string> texts;
  for (const auto& op : ops) texts.push_back(json::write(json::to_value(op)));
  return texts;
}

std::vector<std::string> writes_of(const LegacyWorkspace& legacy) {
  auto writes = legacy_migration_writes(legacy);
  EXPECT_TRUE(writes) << writes.error().message();
  return writes ? op_texts(*writes) : std::vector<std::string>{};
}

std::vector<std::string> ids_of(const LegacyWorkspace& w) {
  std::vector<std::string> ids;
  for (const auto& d : w.devices) ids.push_back("devices/" + d.id);
  for (const auto& s : w.spaces) ids.push_back("spaces/" + s.id);
  for (const auto& c : w.chats) ids.push_back("chats/" + c.id);
  for (const auto& s : w.sessions) ids.push_back("sessions/" + s.chat_id);
  return ids;
}

class LegacyWorkspaceMigration : public ::testing::Test {
protected:
  void SetUp() override { LogCapture::instance().clear(); }
};

// Every table of the fixture, each sorted by id (not by row key), becomes
// one upsert stamped at the record's newest time by "migration"; members no
// record knows are dropped, and so are a chat's room generation and source
// context.
TEST_F(LegacyWorkspaceMigration, EveryRowBecomesAnUpsertStampedAtItsNewestTime) {
  const auto legacy = read_rows(test::legacy_workspace_rows("dev-a"));
  EXPECT_EQ(ids_of(legacy), (std::vector<std::string>{"devices/dev-a", "devices/dev-old", "spaces/sp-1", "chats/c-1",
                                                      "chats/c-2", "sessions/c-2"}));
  EXPECT_TRUE(LogCapture::instance().lines_with("skipping malformed workspace row").empty());
  EXPECT_EQ(
      writes_of(legacy),
      (std::vector<std::string>{
          R"({"kind":"devices","id":"dev-a","op":"upsert","set":{"capabilities":["projectless-scratch-v1"],)"
          R"("createdAt":1690000000000,"cursorSdkEngineVersion":"0.3.2","cursorSdkVersion":"1.2.0","id":"dev-a",)"
          R"("lastSeenAt":1700000500000,"name":"Work laptop","platform":"linux","version":"0.3.2"},)"
          R"("hlc":"1700000500000-000000-migration"})",
          R"({"kind":"devices","id":"dev-old","op":"upsert","set":{"capabilities":[],"createdAt":null,)"
          R"("cursorSdkEngineVersion":null,"cursorSdkVersion":null,"id":"dev-old","lastSeenAt":null,)"
          R"("name":"Old desktop","platform":"windows","version":null},"hlc":"0000000000001-000000-migration"})",
          R"({"kind":"spaces","id":"sp-1","op":"upsert","set":{"checkoutId":"co-1","createdAt":1695000000000,)"
          R"("deviceId":"dev-a","gitCheckedAt":1700000100000,"gitDetected":true,"githubRepo":"u/proj","id":"sp-1",)"
          R"("name":"proj","path":"/home/u/proj","repositoryId":"repo-1"},"hlc":"1700000100000-000000-migration"})",
          R"({"kind":"chats","id":"c-1","op":"upsert","set":{"archived":false,"branch":null,"checkoutId":null,)"
          R"("config":null,"createdAt":1698000000000,"cwd":null,"deviceId":"dev-a","harnessSessionCwd":null,)"
          R"("harnessSessionHarness":null,"harnessSessionId":null,"id":"c-1","lastMessageAt":null,)"
          R"("lastMessagePreview":null,"lastSeenAt":null,"parentChatId":null,"spaceId":null,"title":null},)"
          R"("hlc":"1698000000000-000000-migration"})",
          R"({"kind":"chats","id":"c-2","op":"upsert","set":{"archived":true,"branch":"tessarin/fix",)"
          R"("checkoutId":"co-1","config":{"harness":"codex","model":"gpt-5","reasoning":null,"modelOptions":{},)"
          R"("sandbox":"read-only"},"createdAt":1699000000000,"cwd":"/home/u/proj","deviceId":"dev-a",)"
          R"("harnessSessionCwd":"/home/u/proj","harnessSessionHarness":"codex","harnessSessionId":"hs-9",)"
          R"("id":"c-2","lastMessageAt":1700000200000,"lastMessagePreview":"done","lastSeenAt":1700000300000,)"
          R"("parentChatId":"c-1","spaceId":"sp-1","title":"Second"},"hlc":"1700000300000-000000-migration"})",
          R"({"kind":"sessions","id":"c-2","op":"upsert","set":{"chatId":"c-2","deviceId":"dev-a",)"
          R"("lastCompletedTurn":"turn-4","lastTurnOutcome":null,"runningSubagents":2,"startedAt":1700000150000,)"
          R"("status":"awaitingInput","terminalActivity":null,"updatedAt":1700000250000},)"
          R"("hlc":"1700000250000-000000-migration"})",
      }));
}

// A row that does not read as its record is left out with a warning that
// names its container and key; the rest of the document still migrates.
TEST_F(LegacyWorkspaceMigration, AMalformedRowIsSkippedWithAWarningAndTheOthersStay) {
  struct Case {
    std::string what;
    LegacyRow row;
  };
  const std::vector<Case> cases{
      {"device without platform", {"devices", "k-bad", R"({"id":"dev-x","name":"X"})"}},
      {"device name not a text", {"devices", "k-bad", R"({"id":"dev-x","name":5,"platform":"linux"})"}},
      {"space without path", {"spaces", "k-bad", R"({"id":"sp-x","deviceId":"dev-a"})"}},
      {"chat without deviceId", {"chats", "k-bad", R"({"id":"c-x","title":"T"})"}},
      {"chat archived not a flag", {"chats", "k-bad", R"({"id":"c-x","deviceId":"dev-a","archived":"yes"})"}},
      {"session without status", {"sessions", "k-bad", R"({"chatId":"c-x","deviceId":"dev-a"})"}},
      {"session with an unknown status", {"sessions", "k-bad", R"({"chatId":"c-x","deviceId":"dev-a","status":"asleep"})"}},
      {"session with negative subagents",
       {"sessions", "k-bad", R"({"chatId":"c-x","deviceId":"dev-a","status":"idle","runningSubagents":-1})"}},
      {"row that is a plain text", {"chats", "k-bad", R"("c-x")"}},
      {"row that is a list", {"spaces", "k-bad", R"([1,2])"}},
  };
  const auto expected = ids_of(read_rows(test::legacy_workspace_rows("dev-a")));
  for (const auto& c : cases) {
    LogCapture::instance().clear();
    auto rows = test::legacy_workspace_rows("dev-a");
    rows.push_back(c.row);
    const auto legacy = read_rows(rows);
    EXPECT_EQ(ids_of(legacy), expected) << c.what;
    auto lines = LogCapture::instance().lines_with("skipping malformed workspace row");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("container=" + c.row.container), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("row=k-bad"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
  }
}

// A root that is missing, or that the old engine kept as something else
// than a map, gives no rows; a chat whose configuration this engine cannot
// read keeps its row without the configuration (as registry rows do).
TEST_F(LegacyWorkspaceMigration, MissingOrOtherRootsGiveNoRowsAndAStrangeConfigOnlyCostsItself) {
  crdt::Document doc(3);
  const auto devices_list = crdt::Document::root("devices", crdt::ContainerType::list);
  ASSERT_TRUE(doc.list_insert(devices_list, 0,
                              crdt::Value(crdt::ValueMap{{"id", "dev-x"}, {"name", "X"}, {"platform", "linux"}})));
  const auto chats = crdt::Document::root("chats", crdt::ContainerType::map);
  auto chat = doc.map_set_container(chats, "k", crdt::ContainerType::map);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(doc.map_set(*chat, "id", "c-1"));
  ASSERT_TRUE(doc.map_set(*chat, "deviceId", "dev-a"));
  ASSERT_TRUE(doc.map_set(*chat, "config", crdt::Value(crdt::ValueMap{{"harness", "teleport"}})));
  doc.commit();
  const auto legacy = read_legacy_workspace(*imported(doc.export_snapshot()));
  EXPECT_EQ(ids_of(legacy), std::vector<std::string>{"chats/c-1"});
  EXPECT_FALSE(legacy.chats[0].config);
  EXPECT_EQ(LogCapture::instance().lines_with("chat config from a newer peer; showing the row without it").size(), 1u);
  auto writes = writes_of(legacy);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find(R"("config":null)"), std::string::npos) << writes[0];
}

// The stamp's milliseconds are the newest of the record's own times, and 1
// when it has none or none after the first millisecond of the epoch.
TEST_F(LegacyWorkspaceMigration, TheStampIsTheNewestOfTheRecordsTimes) {
  struct Case {
    LegacyRow row;
    std::string hlc;
  };
  const std::vector<Case> cases{
      {{"devices", "k", R"({"id":"d","name":"n","platform":"p"})"}, "0000000000001-000000-migration"},
      {{"devices", "k", R"({"id":"d","name":"n","platform":"p","createdAt":0,"lastSeenAt":1})"},
       "0000000000001-000000-migration"},
      {{"devices", "k", R"({"id":"d","name":"n","platform":"p","createdAt":-50})"}, "0000000000001-000000-migration"},
      {{"devices", "k", R"({"id":"d","name":"n","platform":"p","createdAt":2})"}, "0000000000002-000000-migration"},
      {{"devices", "k", R"({"id":"d","name":"n","platform":"p","createdAt":1700000000000,"lastSeenAt":1600000000000})"},
       "1700000000000-000000-migration"},
      {{"spaces", "k", R"({"id":"s","deviceId":"d","path":"/p","createdAt":10,"gitCheckedAt":20})"},
       "0000000000020-000000-migration"},
      {{"spaces", "k", R"({"id":"s","deviceId":"d","path":"/p"})"}, "0000000000001-000000-migration"},
      {{"chats", "k", R"({"id":"c","deviceId":"d","createdAt":30,"lastMessageAt":90,"lastSeenAt":60})"},
       "0000000000090-000000-migration"},
      {{"chats", "k", R"({"id":"c","deviceId":"d","createdAt":30,"lastSeenAt":60})"}, "0000000000060-000000-migration"},
      {{"sessions", "k", R"({"chatId":"c","deviceId":"d","status":"idle","startedAt":70,"updatedAt":40})"},
       "0000000000070-000000-migration"},
      {{"sessions", "k", R"({"chatId":"c","deviceId":"d","status":"working"})"}, "0000000000001-000000-migration"},
  };
  for (const auto& c : cases) {
    auto writes = legacy_migration_writes(read_rows({c.row}));
    ASSERT_TRUE(writes) << c.row.json;
    ASSERT_EQ(writes->size(), 1u) << c.row.json;
    EXPECT_EQ((*writes)[0].hlc, c.hlc) << c.row.json;
  }
}

// The upserts go to the replica's queue 400 to a batch, in order, and the
// outcome is logged with their count, an empty document included.
TEST_F(LegacyWorkspaceMigration, UpsertsAreQueuedFourHundredToABatchAndCounted) {
  struct Case {
    std::size_t devices;
    std::vector<std::size_t> batches;
  };
  for (const auto& c : std::vector<Case>{{0, {}}, {1, {1}}, {400, {400}}, {401, {400, 1}}, {801, {400, 400, 1}}}) {
    LogCapture::instance().clear();
    LegacyWorkspace legacy;
    for (std::size_t i = 0; i < c.devices; ++i)
      legacy.devices.push_back(registry::RawDevice{.id = "d" + std::to_string(i), .name = "n", .platform = "p"});
    registry::RegistryDoc replica("dev-a", rt::system_clock());
    migrate_legacy_workspace(legacy, replica);
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (const auto& batch : replica.pending()) {
      sizes.push_back(batch.ops.size());
      for (const auto& op : batch.ops) EXPECT_EQ(op.id, "d" + std::to_string(next++));
    }
    EXPECT_EQ(sizes, c.batches) << c.devices;
    auto lines = LogCapture::instance().lines_with("migrated legacy workspace doc into the registry");
    ASSERT_EQ(lines.size(), 1u) << c.devices;
    EXPECT_NE(lines[0].find("rows=" + std::to_string(c.devices)), std::string::npos) << lines[0];
  }
}

// A record whose field cannot be written stops the whole migration: nothing
// is queued, so the replica never holds half of the old workspace.
TEST_F(LegacyWorkspaceMigration, AFieldThatCannotBeWrittenQueuesNothing) {
  auto legacy = read_rows(test::legacy_workspace_rows("dev-a"));
  legacy.chats[0].config = json::Value("not a configuration");
  registry::RegistryDoc replica("dev-a", rt::system_clock());
  migrate_legacy_workspace(legacy, replica);
  EXPECT_TRUE(replica.pending().empty());
  EXPECT_TRUE(replica.table_rows("devices").empty());
  auto lines = LogCapture::instance().lines_with("workspace migration seed failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
  EXPECT_TRUE(LogCapture::instance().lines_with("migrated legacy workspace doc into the registry").empty());
}

// Two rows of one id under different keys both migrate, in key order, with
// their own stamps: the later write is the one the registry keeps.
TEST_F(LegacyWorkspaceMigration, TwoRowsOfOneIdKeepTheNewerStamp) {
  const auto legacy = read_rows({{"chats", "k-b", R"({"id":"c","deviceId":"d","title":"new","createdAt":20})"},
                                 {"chats", "k-a", R"({"id":"c","deviceId":"d","title":"old","createdAt":10})"}});
  ASSERT_EQ(legacy.chats.size(), 2u);
  EXPECT_EQ(legacy.chats[0].title, "old");
  registry::RegistryDoc replica("dev-a", rt::system_clock());
  replica.set_local_only(true);
  migrate_legacy_workspace(legacy, replica);
  EXPECT_EQ(registry::chat_row(replica, "c")->title, "new");
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
