// Each organisation's registry in its own copy: moving the host to another
// organisation saves the copy it leaves and restores the other's, so rows
// of one never show in the other; moving back finds the first as it was,
// and a move that cannot be made keeps the host where it is.
#include <fstream>
#include <functional>
#include <set>

#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

using engine::testing::read_text;

constexpr std::string_view home_org = "org-main";

// The copies of a signed-in engine's host: the organisation it started in
// keeps the folder the host was loaded from, every other one a folder of
// its own.
WorkspaceHostOptions copies_options(const std::filesystem::path& home, const rt::Clock* clock) {
  auto o = host_options(clock);
  o.org_id = std::string(home_org);
  o.open_copy = [home](const std::string& org) -> Result<RegistryCopy> {
    const auto folder = org == home_org ? home : home / org;
    std::filesystem::create_directories(folder);
    return RegistryCopy{.snapshots = std::make_shared<FileSnapshotStore>(folder), .legacy = nullptr};
  };
  return o;
}

// The chats of the replica, and of the published list (WatchChats).
std::set<std::string> chat_ids(const WorkspaceHost& host) {
  std::set<std::string> ids;
  for (const auto& chat : host.read([](const registry::RegistryDoc& doc) { return registry::chat_rows(doc); }))
    ids.insert(chat.id);
  return ids;
}
std::set<std::string> listed_chats(const WorkspaceHost& host) {
  std::set<std::string> ids;
  for (const auto& chat : *host.watch_chats().get()) ids.insert(chat.id);
  return ids;
}

Result<void> add_chat(WorkspaceHost& host, const std::string& id) {
  auto made = create_chat(host, api::CreateChat{.chat_id = id, .device_id = std::string(test_device)});
  if (!made) return std::unexpected(made.error());
  return {};
}

TEST(OrgCopies, EachOrganisationKeepsItsOwnRowsAcrossSwitchesAndRestarts) {
  TempDir dir;
  rt::SimClock clock;
  auto host = load_host(dir.path(), copies_options(dir.path(), &clock));
  ASSERT_TRUE(host);
  ASSERT_TRUE(add_chat(*host, "c-main"));
  refresh_views(*host, false);
  ASSERT_EQ(listed_chats(*host), std::set<std::string>{"c-main"});

  ASSERT_TRUE(open_org_registry(*host, "org-two"));
  EXPECT_EQ(host->copy_org(), "org-two");
  EXPECT_EQ(chat_ids(*host), std::set<std::string>{});
  EXPECT_EQ(listed_chats(*host), std::set<std::string>{});
  // This device's row is written into the copy it arrived in.
  EXPECT_NE(row_text(*host, "devices", test_device), "none");
  // The copy it left is saved whole, its chat with it.
  EXPECT_NE(read_text(dir / "registry1.json").find("c-main"), std::string::npos);
  ASSERT_TRUE(add_chat(*host, "c-two"));
  refresh_views(*host, false);
  ASSERT_EQ(listed_chats(*host), std::set<std::string>{"c-two"});
  // Asked again for the organisation it holds, nothing moves.
  ASSERT_TRUE(open_org_registry(*host, " org-two "));
  EXPECT_EQ(chat_ids(*host), std::set<std::string>{"c-two"});

  ASSERT_TRUE(open_org_registry(*host, std::string(home_org)));
  EXPECT_EQ(chat_ids(*host), std::set<std::string>{"c-main"});
  EXPECT_EQ(listed_chats(*host), std::set<std::string>{"c-main"});
  EXPECT_NE(read_text(dir / "org-two" / "registry1.json").find("c-two"), std::string::npos);
  EXPECT_EQ(read_text(dir / "registry1.json").find("c-two"), std::string::npos);
  host.reset();

  // An engine started in the second organisation finds the copy the switch
  // left; the first's folder keeps only its own.
  auto options = copies_options(dir.path(), &clock);
  options.org_id = "org-two";
  auto restarted = load_host(dir / "org-two", std::move(options));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(chat_ids(*restarted), std::set<std::string>{"c-two"});
  auto first = load_host(dir.path(), copies_options(dir.path(), &clock));
  ASSERT_TRUE(first);
  EXPECT_EQ(chat_ids(*first), std::set<std::string>{"c-main"});
}

// A store whose saves fail.
struct FailingSaves final : SnapshotStore {
  Result<std::optional<std::string>> load() override { return std::optional<std::string>{}; }
  Result<void> save(std::string_view) override { return fail("disk full"); }
};

TEST(OrgCopies, AMoveThatCannotBeMadeKeepsTheHostInItsCopy) {
  struct Case {
    std::string name;
    std::function<void(WorkspaceHostOptions&, const std::filesystem::path&)> setup;
    bool failing_home = false;
    bool client_attached = false;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no other copies", [](WorkspaceHostOptions& o, const std::filesystem::path&) { o.open_copy = nullptr; }, false,
       false, "this engine keeps no registry of another organisation"},
      {"the other copy does not open",
       [](WorkspaceHostOptions& o, const std::filesystem::path&) {
         o.open_copy = [](const std::string&) -> Result<RegistryCopy> { return fail("store refused"); };
       },
       false, false, "store refused"},
      {"the other copy does not read",
       [](WorkspaceHostOptions&, const std::filesystem::path& home) {
         std::filesystem::create_directories(home / "org-two");
         std::ofstream(home / "org-two" / "registry1.json") << "not json";
       },
       false, false, "registry snapshot load failed: "},
      {"the copy left cannot be saved", {}, true, false, "registry snapshot save failed: disk full"},
      {"the room is still joined", {}, false, true, "the registry room is still joined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rt::SimClock clock;
    auto options = copies_options(dir.path(), &clock);
    if (c.setup) c.setup(options, dir.path());
    std::shared_ptr<SnapshotStore> store = std::make_shared<FileSnapshotStore>(dir.path());
    if (c.failing_home) store = std::make_shared<FailingSaves>();
    auto loaded = load_workspace_host(store, options);
    ASSERT_TRUE(loaded);
    auto host = *loaded;
    ASSERT_TRUE(add_chat(*host, "c-main"));
    if (c.client_attached) host->attach_client(std::make_shared<FakeClient>());
    auto moved = open_org_registry(*host, "org-two");
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().message().starts_with(c.error)) << moved.error().message();
    EXPECT_EQ(host->copy_org(), home_org);
    EXPECT_EQ(chat_ids(*host), std::set<std::string>{"c-main"});
    // It still writes where it is.
    EXPECT_TRUE(add_chat(*host, "c-later"));
    EXPECT_EQ(chat_ids(*host), (std::set<std::string>{"c-main", "c-later"}));
  }
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
