/*
 * Opens whole engine cores over temporary data folders and checks what the open leaves on disk and
 * how the opened services are connected to each other. Each test lays out files first, opens a
 * profile, and then reaches the services through the core's get. A core keeps the folder's engine
 * lock for as long as it lives, so a test that opens the same folder again must drop the first
 * core before that. The last tests call the state file loaders directly, without a core.
 */
#include "doc/chat/chat_doc.hpp"
#include "engine/sessions/turn_registry_link.hpp"
#include "engine/core/state_files.hpp"
#include "engine/dispatch/paired_device_door.hpp"
#include "engine/uploads/upload_store.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/local_import/marker.hpp"
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/workspace/row_writers.hpp"
#include "base/runtime/task.hpp"
#include "harness/registry/harness_registry.hpp"
#include "sync/store/docs_store.hpp"

#include "support.hpp"
#include "support/engine_open.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using test::engine_profile;
using uploads::UploadStore;

// The profile name is left to engine_profile's default; a test that needs a folder other than
// profiles/local calls engine_profile itself.
EngineProfile profile_for(const std::filesystem::path& data, WorkspaceScope scope, std::string org = "org-1",
                          std::string user = "user-1") {
  return engine_profile(data, scope, std::move(org), std::move(user));
}

// The fixed HOME makes paths derived from it predictable, such as the worktree folder
// /home/u/.tessarin/worktrees.
Result<std::shared_ptr<EngineCore>> open(const EngineProfile& p) {
  return test::open_test_engine(p, Environment::from({{"HOME", "/home/u"}}));
}

// The lock taken by the probe is a temporary that is dropped on return, so asking does not keep
// the folder locked. The answer is false while a core is open on the folder.
bool lock_is_free(const std::filesystem::path& data) { return EngineLock::acquire(data, {0, 0ms}).has_value(); }

TEST(EngineOpen, LocalProfileMakesPrivateFoldersAndNeverTouchesTheLegacyUploads) {
  TempDir dir;
  auto data = dir.path() / "data";
  // The legacy folder exists, so the missing owner file below shows that a local profile does not
  // claim it, rather than that there was nothing to claim.
  std::filesystem::create_directories(data / "uploads");
  auto core = open(profile_for(data, WorkspaceScope::Local));
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_EQ(testing::mode_of(data / "profiles"), 0700u);
  EXPECT_EQ(testing::mode_of(data / "profiles" / "local"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(data / "legacy-uploads-owner.json"));
  EXPECT_TRUE((*core)->get<UploadStore>()->extra_roots().empty());
  EXPECT_EQ((*core)->get<UploadStore>()->temp_dir(), data / "profiles" / "local" / "uploads" / "tmp");
  EXPECT_EQ((*core)->facts.device_id, testing::read_text(data / "device-id"));
  EXPECT_EQ((*core)->get<repos::RepoContext>()->worktree_settings.default_dir(), "/home/u/.tessarin/worktrees");
  // The core holds the engine lock until it goes away.
  EXPECT_FALSE(lock_is_free(data));
  // This resets the shared pointer inside the result. It is the last reference, so the core is
  // destroyed here and its lock goes with it.
  core->reset();
  EXPECT_TRUE(lock_is_free(data));
}

// The first synced account to open the folder is written down as the owner of the legacy uploads.
// A later account finds that record and gets no extra roots, even though the folder is still
// there.
TEST(EngineOpen, SyncedProfileClaimsUnownedLegacyUploadsForItsAccountOnly) {
  TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "uploads");
  {
    // The inner block ends this core's life and frees the engine lock; the second open on the same
    // folder would be refused otherwise.
    auto core = open(profile_for(data, WorkspaceScope::Synced));
    ASSERT_TRUE(core) << core.error().message();
    EXPECT_EQ((*core)->get<UploadStore>()->extra_roots(), std::vector<std::filesystem::path>{data / "uploads"});
  }
  EXPECT_EQ(testing::read_text(data / "legacy-uploads-owner.json"),
            "{\n  \"orgId\": \"org-1\",\n  \"userId\": \"user-1\"\n}\n");
  auto other = open(profile_for(data, WorkspaceScope::Development, "org-2", "user-2"));
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->get<UploadStore>()->extra_roots().empty());
  // The owner file is written under a temporary name first, and no such file may remain once the
  // opens are done.
  for (auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".legacy-uploads-owner.json.tmp-"), std::string::npos);
}

// An account that imported the local profile's work keeps reading the
// local profile's uploads, after its own legacy folder; no one else does.
TEST(EngineOpen, AnImportedLocalProfileKeepsItsUploadsReadableForThatAccount) {
  struct Case {
    std::string name;
    WorkspaceScope scope;
    std::string user;
    bool legacy;
    std::vector<std::string> roots;  // below the data folder
  };
  // Every case records the import for org-1 and user-1, so only the scope, the user and the legacy
  // folder vary. The expected roots are in order: with a legacy folder, data/uploads comes before
  // data/profiles/local/uploads.
  const std::vector<Case> cases = {
      {"synced, the importer", WorkspaceScope::Synced, "user-1", false, {"profiles/local/uploads"}},
      {"development, the importer", WorkspaceScope::Development, "user-1", false, {"profiles/local/uploads"}},
      {"after the legacy folder", WorkspaceScope::Synced, "user-1", true, {"uploads", "profiles/local/uploads"}},
      {"another account", WorkspaceScope::Synced, "user-2", false, {}},
      {"the local profile itself", WorkspaceScope::Local, "user-1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto data = dir.path() / "data";
    std::filesystem::create_directories(data / "profiles" / "local" / "uploads");
    if (c.legacy) std::filesystem::create_directories(data / "uploads");
    {
      // The marker lock is held around the recording and released at the end of this block, before
      // the engine opens.
      std::lock_guard lock(local_import::marker_lock());
      ASSERT_TRUE(local_import::record_import(data, "org-1", "user-1", 1, 1));
    }
    // An account's profile needs a name of its own here, so that profiles/local stands for another
    // profile's folder and not for its own.
    auto name = c.scope == WorkspaceScope::Local ? "local" : "account";
    auto core = open(engine_profile(data, c.scope, "org-1", c.user, name));
    ASSERT_TRUE(core) << core.error().message();
    std::vector<std::filesystem::path> roots;
    for (const auto& r : c.roots) roots.push_back(data / r);
    EXPECT_EQ((*core)->get<UploadStore>()->extra_roots(), roots);
  }
}

// The owner may also be stored as an array, organisation first and user second. It names the
// account being opened, so the legacy folder is granted just as with the object form.
TEST(EngineOpen, OwnerFileAsATwoStringArrayIsRead) {
  TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "uploads");
  testing::write_text(data / "legacy-uploads-owner.json", R"(["org-1","user-1"])");
  auto core = open(profile_for(data, WorkspaceScope::Synced));
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)->get<UploadStore>()->extra_roots().size(), 1u);
}

// Each case breaks one path before the open. The error must name the trouble exactly, and the lock
// taken on the way must be given back, or a corrected folder could not be opened again by the same
// process.
TEST(EngineOpen, UnusableFilesFailTheOpenAndReleaseTheLock) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"uploads is a file", [](auto& d) { testing::write_text(d / "uploads", "x"); },
       "invalid legacy uploads cache {data}/uploads: expected a directory"},
      {"owner key twice",
       [](auto& d) {
         std::filesystem::create_directories(d / "uploads");
         testing::write_text(d / "legacy-uploads-owner.json", R"({"orgId":"a","orgId":"a","userId":"b"})");
       },
       "invalid legacy uploads owner {data}/legacy-uploads-owner.json: duplicate field `orgId`"},
      {"project actions is a folder",
       [](auto& d) { std::filesystem::create_directories(d / "profiles" / "local" / "project-actions.json"); },
       "io: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    c.prepare(data);
    auto core = open(profile_for(data, WorkspaceScope::Synced));
    ASSERT_FALSE(core);
    auto expected = c.message;
    // The temporary folder's path is known only at run time, so the six characters of {data} are
    // replaced by it. A message without the placeholder, like the last case's, is compared as it
    // stands.
    if (auto at = expected.find("{data}"); at != std::string::npos) expected.replace(at, 6, data.string());
    EXPECT_EQ(core.error().message(), expected);
    EXPECT_TRUE(lock_is_free(data));
  }
}

// What reaches the RPC service from outside is connected by the
// declarations once it exists, and the app-gone watcher gets the services'
// probes: nothing is bound after the open returns.
TEST(EngineOpen, TheDeclarationsConnectThePairedDoorAndGiveTheirWorkProbes) {
  TempDir dir;
  auto core = open(profile_for(dir.path(), WorkspaceScope::Local));
  ASSERT_TRUE(core) << core.error().message();
  auto door = (*core)->get<dispatch::PairedDeviceDoor>();
  ASSERT_TRUE(door);
  EXPECT_TRUE(door->get()) << "the paired devices' door has no handler";
  // The terminals' and the sessions', in open order.
  ASSERT_EQ((*core)->work_probes.size(), 2u);
  EXPECT_FALSE((*core)->work_probes[0]()) << "no terminal is open";
  EXPECT_FALSE((*core)->work_probes[1]()) << "no turn is running";
}

// The file lists the agents that are enabled, while the registry reports the disabled ones, so the
// list has to be inverted. With claude-code and codex enabled, Cursor is reported as disabled
// exactly once. Mock is not reported although the list leaves it out.
TEST(EngineOpen, TheUsersChoiceOfAgentsReachesTheHarnessRegistry) {
  TempDir dir;
  auto data = dir.path() / "data";
  testing::write_text(data / "harness-prefs.json", R"({"enabled":["claude-code","codex"],"titles":{"model":"m"}})");
  auto core = open(profile_for(data, WorkspaceScope::Local));
  ASSERT_TRUE(core) << core.error().message();
  auto disabled = (*core)->get<harness::HarnessRegistry>()->disabled();
  EXPECT_EQ(std::ranges::count(disabled, HarnessKind::Codex), 0);
  EXPECT_EQ(std::ranges::count(disabled, HarnessKind::ClaudeCode), 0);
  EXPECT_EQ(std::ranges::count(disabled, HarnessKind::Cursor), 1);
  EXPECT_EQ(std::ranges::count(disabled, HarnessKind::Mock), 0);
  EXPECT_EQ((*core)->get<harness::HarnessRegistry>()->prefs().titles.model, "m");
  // The older form is converted once, in place.
  EXPECT_EQ(testing::read_text(data / "harness-prefs.json").find("enabled"), std::string::npos);
}

// A local engine's core over a fresh data folder.
auto open_local(const TempDir& dir) {
  // The core works on files below dir, so the caller must declare the folder before the core;
  // locals are destroyed in reverse order, and the core then goes first.
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  return open(profile_for(data, WorkspaceScope::Local));
}

// The chat documents read the registry: a chat hosted elsewhere is not this
// engine's, and a chat whose stored document is already chat2 but whose row
// still names the older room has its row flipped when it opens.
TEST(EngineOpen, ChatDocumentsFollowTheRegistryRows) {
  TempDir dir;
  auto core = open_local(dir);
  ASSERT_TRUE(core) << core.error().message();
  auto& c = **core;
  ASSERT_TRUE(workspace::create_chat(*c.get<workspace::WorkspaceHost>(), {.chat_id = "here", .device_id = c.facts.device_id}));
  ASSERT_TRUE(workspace::create_chat(*c.get<workspace::WorkspaceHost>(), {.chat_id = "there", .device_id = std::string("dev-other")}));
  EXPECT_TRUE(c.get<dochost::DocHost>()->hosts_chat("here"));
  EXPECT_FALSE(c.get<dochost::DocHost>()->hosts_chat("there"));
  // A chat without a registry row counts as hosted here; only a row that names another device
  // turns it away.
  EXPECT_TRUE(c.get<dochost::DocHost>()->hosts_chat("no-row"));

  // The row is copied out, stripped of its room generation and written back whole, which gives the
  // state of a chat that still names the older room.
  auto older = c.get<workspace::WorkspaceHost>()->read([](const registry::RegistryDoc& doc) { return *registry::chat_row(doc, "here"); });
  older.room_gen.reset();
  c.get<workspace::WorkspaceHost>()->write([&](registry::RegistryDoc& doc) { registry::write_chat_row(doc, older); });
  auto chat2 = doc::ChatDoc::init_meta("here");
  ASSERT_TRUE(chat2);
  // The stored document carries generation 2 while the row has none. Opening the chat must settle
  // the difference in the row, which is why room_gen is expected to be 2 afterwards.
  ASSERT_TRUE(c.get<sync::DocsStore>()->save_snapshot_at("here", *(*chat2)->export_snapshot(), 0, 2));
  ASSERT_TRUE(c.get<dochost::DocHost>()->open_chat("here"));
  auto row = c.get<workspace::WorkspaceHost>()->read([](const registry::RegistryDoc& doc) { return registry::chat_row(doc, "here"); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->room_gen, 2u);
}

// A message sent into an archived chat brings it back; other chats' rows
// are left as they are.
TEST(EngineOpen, SendingIntoAnArchivedChatUnarchivesIt) {
  // Two chats are created and only "old" is archived, so "live" shows that a chat which is not
  // archived is left alone.
  TempDir dir;
  auto core = open_local(dir);
  ASSERT_TRUE(core) << core.error().message();
  auto& c = **core;
  ASSERT_TRUE(workspace::create_chat(*c.get<workspace::WorkspaceHost>(), {.chat_id = "old", .device_id = c.facts.device_id}));
  ASSERT_TRUE(workspace::create_chat(*c.get<workspace::WorkspaceHost>(), {.chat_id = "live", .device_id = c.facts.device_id}));
  ASSERT_TRUE(workspace::set_chat_archived(*c.get<workspace::WorkspaceHost>(), "old", true));
  auto archived = [&](std::string_view id) {
    return c.get<workspace::WorkspaceHost>()->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, id)->archived; });
  };
  // The revision is taken after the set-up writes. It must be the same after a send into a live
  // chat and into one without a row, since a needless write would change it.
  const auto revision = c.get<workspace::WorkspaceHost>()->revision();
  c.get<dochost::DocHost>()->unarchive_on_send("live");
  c.get<dochost::DocHost>()->unarchive_on_send("no-row");
  EXPECT_EQ(c.get<workspace::WorkspaceHost>()->revision(), revision);  // nothing written
  c.get<dochost::DocHost>()->unarchive_on_send("old");
  EXPECT_FALSE(archived("old"));
  EXPECT_FALSE(archived("live"));
}

// The chat command handler's registry steps reach the chat's row.
TEST(EngineOpen, CommandStepsReadAndStampTheChatRow) {
  TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  auto core = open(profile_for(data, WorkspaceScope::Local));
  ASSERT_TRUE(core) << core.error().message();
  auto& c = **core;
  // The link is built directly on the core's workspace host, so what it writes can be read back
  // from the same registry.
  TurnRegistryLink link(c.get<workspace::WorkspaceHost>());
  ASSERT_TRUE(workspace::create_chat(*c.get<workspace::WorkspaceHost>(), {.chat_id = "c1", .device_id = c.facts.device_id}));
  // A new row has no configuration, and the link answers with an empty optional rather than a
  // default one.
  EXPECT_EQ(link.chat_config("c1"), std::nullopt);
  doc::ChatConfig config;
  config.harness = doc::HarnessKind::Mock;
  config.model = "m";
  ASSERT_TRUE(link.set_chat_config("c1", config));
  EXPECT_EQ(link.chat_config("c1")->model, "m");
  rt::Runtime runtime;
  // Stamping the worktree is a coroutine, unlike the other steps here, so a local runtime drives
  // it to its end. Its path argument is what chat_cwd then returns, while a chat without a row has
  // none.
  auto stamped = rt::block_on(runtime, link.set_chat_worktree("c1", "/work/repo", "tessarin/x"));
  ASSERT_TRUE(stamped) << stamped.error().message();
  EXPECT_EQ(link.chat_cwd("c1"), "/work/repo");
  EXPECT_EQ(link.chat_cwd("none"), std::nullopt);

  link.stamp_conversation_source("c1", {.checkout_id = "abc", .repo_root = "/work/repo", .cwd = "/work/repo",
                                        .branch = "main", .head_sha = "0123", .observed_at = {}});
  // The row is read from the registry and not through the link, which proves that the stamp was
  // written there.
  auto row = c.get<workspace::WorkspaceHost>()->read([](const registry::RegistryDoc& doc) { return *registry::chat_row(doc, "c1"); });
  EXPECT_EQ(row.branch, "main");
  EXPECT_EQ(row.checkout_id, "abc");
  ASSERT_TRUE(row.source_context);
  EXPECT_EQ(row.source_context->repo_root, "/work/repo");
  // An agent on this device is never refused.
  EXPECT_EQ(link.refuse_remote_start(c.facts.device_id), std::nullopt);
}

// One wrong type discards the whole preferences file: "disabled" is a string instead of an array,
// and the well-formed title model is lost with it. An actions file of version 2 loads as an empty
// list, not as an error.
TEST(StateFiles, InvalidFilesFallBackWithoutBeingRewritten) {
  TempDir dir;
  auto data = dir.path();
  auto profile = data / "profiles" / "local";
  testing::write_text(data / "harness-prefs.json", R"({"disabled":"codex","titles":{"model":"m"}})");
  testing::write_text(profile / "project-actions.json", R"({"version":2,"projects":{}})");
  auto prefs = load_harness_prefs(data);
  EXPECT_TRUE(prefs.disabled.empty());
  EXPECT_FALSE(prefs.titles.model);
  auto actions = repos::load_project_actions(profile);
  ASSERT_TRUE(actions);
  EXPECT_TRUE(actions->projects.empty());
  // The path still names the usual file, although that file has just been moved aside.
  EXPECT_EQ(actions->path, profile / "project-actions.json");
  // Set aside, so the first change does not overwrite what the user had.
  EXPECT_FALSE(std::filesystem::exists(profile / "project-actions.json"));
  EXPECT_EQ(testing::read_text(profile / "project-actions.json.unreadable"), R"({"version":2,"projects":{}})");
}

// An agent named in both lists stays in both: the loader hands them on as they are and does not
// settle the conflict.
TEST(StateFiles, ValidFilesAreRead) {
  TempDir dir;
  auto data = dir.path();
  testing::write_text(data / "harness-prefs.json", R"({"disabled":["codex"],"enabled":["codex"],"titles":{"harness":"pi"}})");
  auto prefs = load_harness_prefs(data);
  EXPECT_EQ(prefs.disabled, std::vector<HarnessKind>{HarnessKind::Codex});
  ASSERT_TRUE(prefs.enabled);
  EXPECT_EQ(prefs.titles.harness, HarnessKind::Pi);
  testing::write_text(data / "project-actions.json",
                      R"({"version":1,"projects":{"p":{"projectRoot":"/src/p","actions":[{"id":"a","name":"t",)"
                      R"("command":"make","icon":"build","runOnWorktreeCreate":false}]}}})");
  auto actions = repos::load_project_actions(data);
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->projects.at("p").project_root, "/src/p");
  EXPECT_EQ(actions->projects.at("p").actions.size(), 1u);
  // An action missing one of its keys makes the whole file unreadable.
  testing::write_text(data / "project-actions.json", R"({"version":1,"projects":{"p":{"projectRoot":"/src/p",)"
                                                     R"("actions":[{"id":"a","name":"t"}]}}})");
  // The same path is loaded again. The action has only an id and a name, and that one gap empties
  // the list of projects, including the valid root of "p".
  actions = repos::load_project_actions(data);
  ASSERT_TRUE(actions);
  EXPECT_TRUE(actions->projects.empty());
}

}  // namespace
}  // namespace tessarin::engine
