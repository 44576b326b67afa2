/*
 * Checks how a workspace host starts from a stored registry snapshot and what it writes back. Most
 * tests load a host on a temporary folder in an inner block, change it, save or close it, then
 * read the same folder again, so that what is checked went through the store and not through
 * memory. The load itself writes too: it adds or refreshes this device's row. Where times matter,
 * a simulated clock is passed in and advanced by hand, so stamps can be compared to the exact
 * millisecond.
 */
#include <fstream>

#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

// A store whose saves fail, beside a real file for loads.
struct FailingSaves final : SnapshotStore {
  // Succeeds with no text, like a store that was never saved to, so the host starts from an empty
  // registry.
  Result<std::optional<std::string>> load() override { return std::optional<std::string>{}; }
  Result<void> save(std::string_view) override { return fail("disk full"); }
};

TEST(WorkspaceHostLoad, AnEmptyStartWritesOnlyThisDevicesRowAndSavesTheSnapshot) {
  TempDir dir;
  rt::SimClock clock;
  auto host = load_host(dir.path(), host_options(&clock));
  ASSERT_TRUE(host);
  const auto now = std::to_string(clock.wall_ms());
  EXPECT_EQ(row_text(*host, "devices", test_device),
            R"({"capabilities":["projectless-scratch-v1","provider-switch-v1"],"createdAt":)" + now +
                R"(,"cursorSdkEngineVersion":"0.4.0","id":"dev-a","lastSeenAt":)" + now +
                R"(,"name":"Test machine","platform":"linux","version":"0.4.0"})");
  // A default row written to a second table during the load would make this 2.
  auto tables = host->read([](const registry::RegistryDoc& doc) { return doc.tables().size(); });
  EXPECT_EQ(tables, 1u);
  // Nothing here asked for a save, so the file can only come from the load.
  EXPECT_TRUE(std::filesystem::exists(dir / "registry1.json"));
  // The views are there from the start.
  ASSERT_EQ(host->watch_devices().get()->size(), 1u);
  EXPECT_TRUE(host->watch_chats().get()->empty());
}

// The engine keeps the snapshot in the document store; the file of earlier
// engines is read while the store has none, and removed by the first save.
TEST(WorkspaceHostLoad, SnapshotLivesInTheDocumentStoreAndTakesOverTheOldFile) {
  TempDir dir;
  rt::SimClock clock;
  {
    auto old = load_host(dir.path(), host_options(&clock));
    ASSERT_TRUE(old);
    ASSERT_TRUE(create_chat(*old, api::CreateChat{.chat_id = "c1", .device_id = std::string(test_device)}));
    ASSERT_TRUE(old->save_registry_snapshot());
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "registry1.json"));

  auto docs = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  ASSERT_TRUE(docs) << docs.error().text();
  auto store = std::make_shared<DocsSnapshotStore>(*docs, dir.path());
  {
    // The document store is still empty, so this load falls back to registry1.json, which is why
    // the store was given the folder as well.
    auto host = load_workspace_host(store, host_options(&clock));
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_TRUE((*host)->read([](const registry::RegistryDoc& doc) { return registry::chat_row(doc, "c1"); }));
    ASSERT_TRUE(create_chat(**host, api::CreateChat{.chat_id = "c2", .device_id = std::string(test_device)}));
    ASSERT_TRUE((*host)->save_registry_snapshot());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "registry1.json"));
  auto stored = (*docs)->load_snapshot("registry1");
  ASSERT_TRUE(stored && *stored);
  // c2 was written after the takeover, so finding it shows that the store holds the new state and
  // not just a copy of the old file.
  EXPECT_NE(std::string((*stored)->begin(), (*stored)->end()).find("\"c2\""), std::string::npos);

  // A stray old file no longer counts once the store has the snapshot.
  std::ofstream(dir / "registry1.json") << "not json";
  // Were the file still read, this load would fail on its text.
  auto again = load_workspace_host(store, host_options(&clock));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->read([](const registry::RegistryDoc& doc) { return registry::chat_row(doc, "c2"); }));
}

TEST(WorkspaceHostLoad, AStoredDeviceNameIsKeptUnlessItIsBlankOrTheUnknownPlaceholder) {
  struct Case {
    std::string stored;
    std::string written;
  };
  // Blanks are trimmed for the comparison only: "  unknown-device " counts as the placeholder, yet
  // " Laptop " is kept with its spaces.
  for (const auto& c : std::vector<Case>{{"unknown-device", "Test machine"},
                                         {"  unknown-device ", "Test machine"},
                                         {"   ", "Test machine"},
                                         {" Laptop ", " Laptop "}}) {
    TempDir dir;
    rt::SimClock clock;
    {
      auto host = load_host(dir.path(), host_options(&clock));
      // The load already made the row, so an Update is enough. The createdAt of 5 is a mark: the
      // reload must keep it while it renews lastSeenAt.
      host->write([&](registry::RegistryDoc& doc) {
        doc.queue_row_op("devices", std::string(test_device), registry::RowOpKind::Update,
                         {{"name", json::Value(c.stored)}, {"createdAt", json::Value(5)}});
      });
      ASSERT_TRUE(host->save_registry_snapshot());
    }
    // Without this step the first and the second load would stamp the same lastSeenAt, and the
    // check could not tell them apart.
    clock.advance(std::chrono::seconds(3));
    auto again = load_host(dir.path(), host_options(&clock));
    EXPECT_EQ(field(*again, "devices", test_device, "name"), json::write(json::Value(c.written))) << c.stored;
    EXPECT_EQ(field(*again, "devices", test_device, "createdAt"), "5");
    EXPECT_EQ(field(*again, "devices", test_device, "lastSeenAt"), std::to_string(clock.wall_ms()));
  }
}

TEST(WorkspaceHostLoad, RowsClockAndQueuedWritesComeBackFromTheSnapshot) {
  TempDir dir;
  auto options = host_options();
  options.local_only = false;  // writes stay queued for the room
  {
    auto host = load_host(dir.path(), options);
    ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device)}));
    set_chat_title(*host, "c1", "Saved");
    ASSERT_TRUE(host->save_registry_snapshot());
  }
  auto host = load_host(dir.path(), options);
  EXPECT_EQ(field(*host, "chats", "c1", "title"), R"("Saved")");
  auto pending = host->read([](const registry::RegistryDoc& doc) { return doc.pending().size(); });
  EXPECT_GT(pending, 0u);
  // A write after the reload is stamped after everything before it.
  set_chat_title(*host, "c1", "Later");
  EXPECT_EQ(field(*host, "chats", "c1", "title"), R"("Later")");
}

TEST(WorkspaceHostLoad, ATornTemporaryFileBesideTheSnapshotIsIgnored) {
  TempDir dir;
  {
    auto host = load_host(dir.path());
    ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device)}));
    ASSERT_TRUE(host->save_registry_snapshot());
  }
  // What a save killed half-way leaves behind.
  std::ofstream(dir / ".registry1.json.tmp-123-abc") << R"({"v":1,"resyncEpoch":1,"devi)";
  // Had the cut text been taken for the snapshot, this load would fail, since it does not parse.
  auto host = load_host(dir.path());
  ASSERT_TRUE(host);
  EXPECT_NE(row_text(*host, "chats", "c1"), "none");
}

TEST(WorkspaceHostLoad, ASnapshotThatDoesNotReadFailsTheLoad) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // The first text breaks off inside a key and fails in the JSON parser; the second is well-formed
  // but carries version 2, so it gets past the parser and fails at the schema check.
  for (const auto& c : std::vector<Case>{
           {R"({"v":1,"devi)", "json: "},
           {R"({"v":2,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[]})",
            "schema: unknown registry snapshot version 2"}}) {
    TempDir dir;
    std::ofstream(dir / "registry1.json") << c.text;
    // load_host returns only the host, so the call goes straight to load_workspace_host, whose
    // result carries the error.
    auto host = load_workspace_host(std::make_shared<FileSnapshotStore>(dir.path()), host_options());
    ASSERT_FALSE(host);
    const std::string& said = host.error().message();
    EXPECT_TRUE(said.starts_with("registry snapshot load failed: " + (dir / "registry1.json").string() +
                                 " does not read (" + c.cause))
        << said;
    EXPECT_TRUE(said.ends_with("; nothing was changed, the file was left as it is")) << said;
  }
}

TEST(WorkspaceHostLoad, AFailingSaveStillYieldsAWorkingHost) {
  // A start on an empty store tries a save of its own; its failure must not fail the load, and
  // changes are still taken in memory.
  auto host = load_workspace_host(std::make_shared<FailingSaves>(), host_options());
  ASSERT_TRUE(host);
  EXPECT_TRUE(create_chat(**host, {.chat_id = "c1", .device_id = std::string(test_device)}));
  auto saved = (*host)->save_registry_snapshot();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "registry snapshot save failed: disk full");
}

TEST(WorkspaceHostLoad, ClosingStampsLastSeenAndSavesWhatWasWritten) {
  TempDir dir;
  rt::SimClock clock;
  {
    auto host = load_host(dir.path(), host_options(&clock));
    ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device)}));
    clock.advance(std::chrono::seconds(10));
    close_workspace_host(*host);
  }
  const auto text = engine::testing::read_text(dir / "registry1.json");
  // Read with the registry's loader and not with a new host: a host stamps lastSeenAt while
  // loading and would hide a close that did not.
  auto stored = registry::load_registry_snapshot(text, "dev-a", rt::system_clock());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->row_exists("chats", "c1"));
  auto seen = stored->row_value("devices", "dev-a")->fields.at("lastSeenAt");
  EXPECT_EQ(json::write(seen), std::to_string(clock.wall_ms()));
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
