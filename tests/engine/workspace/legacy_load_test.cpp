// The load of a replica without a snapshot of its own: the workspace
// document of an earlier engine seeds it once, and what cannot be read
// leaves it empty with a warning and the document as it was.
#include "engine/workspace/legacy_documents.hpp"

#include "support.hpp"
#include "support/legacy_workspace.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

using test::LogCapture;

// The old documents as the load reaches them, with what it asked.
struct FakeLegacy final : LegacyDocuments {
  Result<std::optional<std::vector<std::uint8_t>>> stored = std::optional<std::vector<std::uint8_t>>{};
  int loads = 0;
  int removals = 0;
  Result<std::optional<std::vector<std::uint8_t>>> load_workspace() override {
    ++loads;
    return stored;
  }
  Result<void> remove_older_workspace() override {
    ++removals;
    return fail("the older document is busy");
  }
};

struct FailingSaves final : SnapshotStore {
  Result<std::optional<std::string>> load() override { return std::optional<std::string>{}; }
  Result<void> save(std::string_view) override { return fail("disk full"); }
};

std::shared_ptr<FakeLegacy> legacy_of(std::vector<test::LegacyRow> rows) {
  auto legacy = std::make_shared<FakeLegacy>();
  legacy->stored = std::optional(test::legacy_workspace_bytes(rows));
  return legacy;
}

WorkspaceHostOptions options_with(std::shared_ptr<LegacyDocuments> legacy, const rt::Clock* clock, bool local_only) {
  auto o = host_options(clock);
  o.legacy = std::move(legacy);
  o.local_only = local_only;
  return o;
}

std::vector<std::string> chat_ids(const Registry& host) {
  std::vector<std::string> ids;
  for (const auto& chat : *host.watch_chats().get()) ids.push_back(chat.id);
  return ids;
}

class LegacyWorkspaceLoad : public ::testing::Test {
protected:
  void SetUp() override { LogCapture::instance().clear(); }
  std::size_t migrated_lines() {
    return LogCapture::instance().lines_with("migrated legacy workspace doc into the registry").size();
  }
};

// Local-only and synced alike: the rows are there from the first view, this
// device's own old row gives it its name and creation time (and loses the
// rest to this start's write, though its stamp is ahead of this start's
// clock), and the saved snapshot makes the next load skip the document.
TEST_F(LegacyWorkspaceLoad, TheDocumentSeedsTheReplicaOnceAndThisDevicesRowKeepsWhatItHad) {
  for (const bool local_only : {true, false}) {
    LogCapture::instance().clear();
    TempDir dir;
    rt::SimClock clock;
    auto legacy = legacy_of(test::legacy_workspace_rows(std::string(test_device)));
    {
      auto host = load_host(dir.path(), options_with(legacy, &clock, local_only));
      ASSERT_TRUE(host);
      EXPECT_EQ(legacy->loads, 1);
      EXPECT_EQ(chat_ids(*host), (std::vector<std::string>{"c-1", "c-2"})) << local_only;
      EXPECT_EQ(host->watch_spaces().get()->size(), 1u);
      EXPECT_EQ(host->watch_devices().get()->size(), 2u);
      EXPECT_EQ(host->watch_registry_sessions().get()->size(), 1u);
      EXPECT_EQ(field(*host, "devices", test_device, "name"), R"("Work laptop")");
      EXPECT_EQ(field(*host, "devices", test_device, "createdAt"), "1690000000000");
      EXPECT_EQ(field(*host, "devices", test_device, "lastSeenAt"), std::to_string(clock.wall_ms()));
      EXPECT_EQ(field(*host, "devices", test_device, "version"), R"("0.4.0")");
      EXPECT_EQ(field(*host, "chats", "c-2", "roomGen"), "absent");
      EXPECT_EQ(field(*host, "chats", "c-2", "parentChatId"), R"("c-1")");
      EXPECT_EQ(migrated_lines(), 1u);
      // Synced, the old rows wait for the room with their migration stamps;
      // local-only, they are folded into the rows.
      const auto migration_ops = host->read([](const registry::RegistryDoc& doc) {
        std::size_t n = 0;
        for (const auto& batch : doc.pending())
          for (const auto& op : batch.ops) n += op.hlc.ends_with("-000000-migration");
        return n;
      });
      EXPECT_EQ(migration_ops, local_only ? 0u : 6u);
    }
    clock.advance(std::chrono::seconds(5));
    auto again = load_host(dir.path(), options_with(legacy, &clock, local_only));
    ASSERT_TRUE(again);
    EXPECT_EQ(legacy->loads, 1);
    EXPECT_EQ(migrated_lines(), 1u);
    EXPECT_EQ(chat_ids(*again), (std::vector<std::string>{"c-1", "c-2"}));
    EXPECT_EQ(field(*again, "devices", test_device, "lastSeenAt"), std::to_string(clock.wall_ms()));
  }
}

// This device's migrated row is what the load finds of it: a name the user
// never gave is replaced, any other is kept as it was; so is its creation
// time, and a row without one gets this start's.
TEST_F(LegacyWorkspaceLoad, ThisDevicesMigratedRowKeepsOnlyWhatTheUserGaveIt) {
  struct Case {
    std::string row;
    std::string name;
    std::string created_at;
  };
  rt::SimClock clock;
  const auto now = std::to_string(clock.wall_ms());
  const std::vector<Case> cases{
      {R"({"id":"dev-a","name":"unknown-device","platform":"darwin","createdAt":5})", R"("Test machine")", "5"},
      {R"({"id":"dev-a","name":" unknown-device ","platform":"darwin"})", R"("Test machine")", now},
      {R"({"id":"dev-a","name":"  ","platform":"darwin","lastSeenAt":9})", R"("Test machine")", now},
      {R"({"id":"dev-a","name":" Desk ","platform":"darwin","createdAt":7})", R"(" Desk ")", "7"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto host = load_host(dir.path(), options_with(legacy_of({{"devices", "k", c.row}}), &clock, false));
    ASSERT_TRUE(host);
    EXPECT_EQ(field(*host, "devices", test_device, "name"), c.name) << c.row;
    EXPECT_EQ(field(*host, "devices", test_device, "createdAt"), c.created_at) << c.row;
    EXPECT_EQ(field(*host, "devices", test_device, "lastSeenAt"), now) << c.row;
    EXPECT_EQ(field(*host, "devices", test_device, "platform"), R"("linux")") << c.row;
  }
}

// A start with a snapshot of its own never reads the old document.
TEST_F(LegacyWorkspaceLoad, AReplicaWithItsOwnSnapshotNeverReadsTheDocument) {
  TempDir dir;
  {
    auto host = load_host(dir.path());
    ASSERT_TRUE(create_chat(*host, api::CreateChat{.chat_id = "mine", .device_id = std::string(test_device)}));
    ASSERT_TRUE(host->save_registry_snapshot());
  }
  auto legacy = legacy_of(test::legacy_workspace_rows(std::string(test_device)));
  auto host = load_host(dir.path(), options_with(legacy, nullptr, true));
  ASSERT_TRUE(host);
  EXPECT_EQ(legacy->loads, 0);
  EXPECT_EQ(chat_ids(*host), std::vector<std::string>{"mine"});
  EXPECT_EQ(migrated_lines(), 0u);
}

// What cannot be read costs the old workspace only: the engine starts with
// an empty replica (this device's row alone) and says why.
TEST_F(LegacyWorkspaceLoad, AnUnreadableDocumentStartsEmptyWithItsWarning) {
  struct Case {
    std::string what;
    Result<std::optional<std::vector<std::uint8_t>>> stored;
    std::string warning;
  };
  auto cut_short = test::legacy_workspace_bytes(test::legacy_workspace_rows(std::string(test_device)));
  cut_short.resize(cut_short.size() / 2);
  const std::vector<Case> cases{
      {"store error", fail("database is locked"), "legacy workspace snapshot load failed; starting empty"},
      {"not a document", std::optional(std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'c', 'r', 'd', 't'}),
       "legacy workspace import failed; starting empty"},
      {"empty bytes", std::optional(std::vector<std::uint8_t>{}), "legacy workspace import failed; starting empty"},
      {"cut short", std::optional(cut_short), "legacy workspace import failed; starting empty"},
  };
  for (const auto& c : cases) {
    LogCapture::instance().clear();
    TempDir dir;
    auto legacy = std::make_shared<FakeLegacy>();
    legacy->stored = c.stored;
    auto host = load_host(dir.path(), options_with(legacy, nullptr, true));
    ASSERT_TRUE(host) << c.what;
    auto lines = LogCapture::instance().lines_with(c.warning);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
    EXPECT_EQ(migrated_lines(), 0u) << c.what;
    EXPECT_TRUE(chat_ids(*host).empty()) << c.what;
    EXPECT_EQ(host->watch_devices().get()->size(), 1u) << c.what;
    EXPECT_EQ(field(*host, "devices", test_device, "name"), R"("Test machine")") << c.what;
  }
}

// A first save that fails leaves no snapshot: the next start migrates the
// document again and queues the very same operations.
TEST_F(LegacyWorkspaceLoad, AMigrationRepeatedAfterAFailedSaveQueuesTheSameOperations) {
  auto legacy = legacy_of(test::legacy_workspace_rows(std::string(test_device)));
  const auto migration_ops = [&] {
    auto o = options_with(legacy, nullptr, false);
    auto host = load_workspace_host(std::make_shared<FailingSaves>(), std::move(o));
    EXPECT_TRUE(host);
    return (*host)->read([](const registry::RegistryDoc& doc) {
      std::vector<std::string> ops;
      for (const auto& batch : doc.pending())
        for (const auto& op : batch.ops)
          if (op.hlc.ends_with("-migration")) ops.push_back(json::write(json::to_value(op)));
      return ops;
    });
  };
  const auto first = migration_ops();
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(migration_ops(), first);
  EXPECT_EQ(legacy->loads, 2);
  EXPECT_EQ(migrated_lines(), 2u);
}

// The oldest workspace document goes at every start, whatever its removal
// answers, except while a chat of that very id keeps its document there.
TEST_F(LegacyWorkspaceLoad, TheOldestDocumentIsRemovedUnlessAChatOwnsItsName) {
  {
    TempDir dir;
    auto legacy = legacy_of(test::legacy_workspace_rows(std::string(test_device)));
    ASSERT_TRUE(load_host(dir.path(), options_with(legacy, nullptr, true)));
    ASSERT_TRUE(load_host(dir.path(), options_with(legacy, nullptr, true)));
    EXPECT_EQ(legacy->removals, 2);
  }
  TempDir dir;
  auto legacy = legacy_of({{"chats", "k", R"({"id":"workspace","deviceId":"dev-a"})"}});
  auto host = load_host(dir.path(), options_with(legacy, nullptr, true));
  ASSERT_TRUE(host);
  EXPECT_EQ(chat_ids(*host), std::vector<std::string>{"workspace"});
  EXPECT_EQ(legacy->removals, 0);
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
