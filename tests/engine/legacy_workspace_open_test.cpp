// An engine opened on the data folder of an earlier engine, which kept the
// workspace in one CRDT document of docs.sqlite3: the first start seeds the
// registry from it, later starts do not look at it again, and a document
// that cannot be read is left where it is.
#include "base/json/text.hpp"
#include "engine/lifetime/device_id.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "sync/store/docs_store.hpp"

#include "support.hpp"
#include "support/engine_open.hpp"
#include "support/legacy_workspace.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine {
namespace {

using testing::TempDir;
using test::LogCapture;

constexpr std::string_view migrated = "migrated legacy workspace doc into the registry";

struct OldDataFolder {
  TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  EngineProfile profile = test::engine_profile(data);
  std::string device_id = *load_or_create_device_id(data);

  std::shared_ptr<sync::DocsStore> docs() {
    auto docs = sync::DocsStore::open(profile.profile_dir, {.clock = rt::system_clock()});
    EXPECT_TRUE(docs) << docs.error().text();
    return *docs;
  }
  void store(std::string_view doc_id, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(docs()->save_snapshot(doc_id, bytes));
  }
  std::optional<std::vector<std::uint8_t>> stored(std::string_view doc_id) { return *docs()->load_snapshot(doc_id); }

  Result<std::shared_ptr<EngineCore>> open() {
    return test::open_test_engine(profile, Environment::from({{"HOME", (data / "home").string()}}));
  }
};

std::vector<std::string> chat_ids(EngineCore& core) {
  std::vector<std::string> ids;
  for (const auto& chat : *core.get<workspace::WorkspaceHost>()->watch_chats().get()) ids.push_back(chat.id);
  return ids;
}

TEST(LegacyWorkspaceAtOpen, TheFirstStartMigratesTheOldWorkspaceAndLaterStartsDoNot) {
  OldDataFolder folder;
  const auto bytes = test::legacy_workspace_bytes(test::legacy_workspace_rows(folder.device_id));
  folder.store("workspace2", bytes);
  folder.store("workspace", {1, 2, 3});
  LogCapture::instance().clear();
  {
    auto core = folder.open();
    ASSERT_TRUE(core) << core.error().message();
    EXPECT_EQ(chat_ids(**core), (std::vector<std::string>{"c-1", "c-2"}));
    auto host = (*core)->get<workspace::WorkspaceHost>();
    EXPECT_EQ(host->watch_spaces().get()->size(), 1u);
    EXPECT_EQ(host->watch_devices().get()->size(), 2u);
    auto self = host->read([&](const registry::RegistryDoc& d) { return d.row_value("devices", folder.device_id); });
    ASSERT_TRUE(self);
    EXPECT_EQ(json::write(self->fields.at("name")), R"("Work laptop")");
    EXPECT_EQ(json::write(self->fields.at("createdAt")), "1690000000000");
    auto lines = LogCapture::instance().lines_with(migrated);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rows=6"), std::string::npos) << lines[0];
  }
  // The old document stays as it was; the oldest one is gone.
  EXPECT_EQ(folder.stored("workspace2"), bytes);
  EXPECT_FALSE(folder.stored("workspace"));
  EXPECT_TRUE(folder.stored("registry1"));

  LogCapture::instance().clear();
  auto again = folder.open();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(chat_ids(**again), (std::vector<std::string>{"c-1", "c-2"}));
  EXPECT_TRUE(LogCapture::instance().lines_with(migrated).empty());
}

TEST(LegacyWorkspaceAtOpen, AnUnreadableOldWorkspaceIsLeftInPlaceAndTheEngineStartsEmpty) {
  OldDataFolder folder;
  const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'a', ' ', 'd', 'o', 'c'};
  folder.store("workspace2", garbage);
  LogCapture::instance().clear();
  {
    auto core = folder.open();
    ASSERT_TRUE(core) << core.error().message();
    EXPECT_TRUE(chat_ids(**core).empty());
    auto lines = LogCapture::instance().lines_with("legacy workspace import failed; starting empty");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
    EXPECT_TRUE(LogCapture::instance().lines_with(migrated).empty());
  }
  EXPECT_EQ(folder.stored("workspace2"), garbage);
  // The empty registry was saved, so the document is not tried again.
  LogCapture::instance().clear();
  auto again = folder.open();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(LogCapture::instance().lines_with("legacy workspace import failed").empty());
  EXPECT_EQ(folder.stored("workspace2"), garbage);
}

// A workspace document that appears once the engine has its own registry
// (a copy of an old folder put back, say) is never read.
TEST(LegacyWorkspaceAtOpen, AnEngineWithItsOwnRegistryNeverReadsTheOldWorkspace) {
  OldDataFolder folder;
  ASSERT_TRUE(folder.open());
  const auto bytes = test::legacy_workspace_bytes(test::legacy_workspace_rows(folder.device_id));
  folder.store("workspace2", bytes);
  LogCapture::instance().clear();
  auto core = folder.open();
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_TRUE(chat_ids(**core).empty());
  EXPECT_EQ((*core)->get<workspace::WorkspaceHost>()->watch_devices().get()->size(), 1u);
  EXPECT_TRUE(LogCapture::instance().lines_with(migrated).empty());
  EXPECT_EQ(folder.stored("workspace2"), bytes);
}

}  // namespace
}  // namespace tessarin::engine
