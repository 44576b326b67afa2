// What a paired device holding drive but not workspace may do to chats,
// through the real engine program with the link's Python peer as the
// device: it narrows a chat's config but widens none; its run commands stay
// in their chat's folder and project, ask first where the chat does and get
// no wider sandbox; and its work into a chat that does not exist makes
// nothing. With workspace the same runs and configs go through; work into a
// missing chat stays the window's. Naming an agent in the params narrows a
// device's call and never widens it; a device without workspace starts no
// automation wider than itself; a checkout it reads lies in the host's
// spaces, git's top level too, and so does every checkout its watches show
// (its git folder too); a watch opened before its scopes narrowed ends with
// them; with terminal, it opens its chats' and canvases' terminals. A space that
// is a package of a larger repository is that repository's one checkout. With
// observe it reads back attachments as the window does, and naming an agent
// holds it to that agent's.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "api/chats/agent_reach.hpp"
#include "engine/dispatch/agent_door.hpp"
#include "engine/dispatch/bound_check.hpp"
#include "support/attachments.hpp"
#include "support/git_repo.hpp"
#include "support/lent_git_folders.hpp"
#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "paired_python_device.hpp"

namespace tessarin::engine::remote_access {
namespace {

std::string envelope(int id, std::string_view method, const std::string& params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" + params + "}";
}

std::string refused(int id, std::string_view text) {
  return R"({"id":)" + std::to_string(id) + R"(,"err":)" + json::write(json::Value(text)) + "}";
}

std::string config(std::string_view chat, std::string_view sandbox) {
  return R"({"op":"setChatConfig","chatId":")" + std::string(chat) + R"(","config":{"harness":"mock","sandbox":")" +
         std::string(sandbox) + R"("}})";
}

std::string run(std::string_view chat, const std::string& request) {
  return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"run","messageId":"m-)" + std::string(chat) +
         R"(","request":{"prompt":"hi","harness":"mock",)" + request + "}}}";
}

TEST(DeviceBoundsE2e, ADriveDeviceWidensNoChatAndRunsOnlyInsideItsChatsBounds) {
  apps::testing::RunningEngine e;
  e.start();
  ASSERT_TRUE(e.client);
  const auto project = e.home.dir.path() / "project";
  std::filesystem::create_directories(project);
  const std::string folder = json::write(json::Value(project.string()));
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":)" +
                                 folder + "}"),
            R"({"ok":true})");
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + e.device +
                                 R"(","spaceId":"s1","cwd":)" + folder +
                                 R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");

  auto device = testing::pair_python_device(e, R"(["observe","drive"])");
  ASSERT_TRUE(device);
  const std::string widen = "forbidden: Mutate setChatConfig needs the workspace scope";
  const std::string wider_run = "forbidden: QueueCommand needs the workspace scope";
  const std::string missing(api::missing_chat_text);
  const std::string cwd = R"("cwd":)" + folder;
  auto drive = testing::session_replies(
      *device,
      {envelope(1, "Mutate", config("c1", "danger-full-access")),
       envelope(2, "Mutate", config("ghost", "read-only")),
       envelope(3, "QueueCommand", run("c1", R"("cwd":"/","sandbox":"workspace-write")")),
       envelope(4, "QueueCommand", run("c1", cwd + R"(,"sandbox":"workspace-write","autoApprove":true)")),
       envelope(5, "QueueCommand",
                run("c1", cwd + R"(,"sandbox":"workspace-write","worktree":{"repoPath":"/tmp","base":"HEAD"})")),
       envelope(6, "QueueCommand", run("c1", cwd + R"(,"sandbox":"danger-full-access")")),
       envelope(7, "QueueCommand", run("ghost", R"("cwd":"/","sandbox":"danger-full-access")")),
       envelope(8, "QueueMessage", R"({"chatId":"ghost-2","text":"hi"})"),
       envelope(9, "Mutate", config("c1", "read-only"))});
  EXPECT_EQ(drive["1"], refused(1, widen));
  EXPECT_EQ(drive["2"], refused(2, missing));
  EXPECT_EQ(drive["3"], refused(3, api::run_folder_outside_text("c1", "/")));
  EXPECT_EQ(drive["4"], refused(4, api::auto_approve_text("c1")));
  EXPECT_EQ(drive["5"], refused(5, api::worktree_repo_outside_text("/tmp")));
  EXPECT_EQ(drive["6"], refused(6, wider_run));
  EXPECT_EQ(drive["7"], refused(7, missing));
  EXPECT_EQ(drive["8"], refused(8, missing));
  EXPECT_EQ(drive["9"], R"({"id":9,"ok":{"ok":true}})");

  // With workspace, the config widens and a run goes where the device says;
  // work into a missing chat is still the window's alone.
  EXPECT_NE(e.call("UpdatePairedDevice", R"({"deviceId":")" + device->device_id +
                                             R"(","scopes":["observe","drive","workspace"]})")
                .find(R"("workspace")"),
            std::string::npos);
  auto workspace = testing::session_replies(
      *device, {envelope(1, "Mutate", config("c1", "danger-full-access")),
                envelope(7, "QueueCommand", run("ghost", R"("cwd":"/","sandbox":"danger-full-access")"))});
  EXPECT_EQ(workspace["1"], R"({"id":1,"ok":{"ok":true}})");
  EXPECT_EQ(workspace["7"], refused(7, missing));

  // No chat was made for the missing ids, and no space at "/".
  const std::uint64_t watch = 901;
  e.client->send(watch, "WatchChats", "null");
  const auto chats = json::write(e.client->next_item(watch));
  for (std::string_view never : {"ghost", "ghost-2"})
    EXPECT_EQ(chats.find("\"" + std::string(never) + "\""), std::string::npos) << never << " " << chats;
  e.client->send(watch + 1, "WatchSpaces", "null");
  const auto spaces = json::write(e.client->next_item(watch + 1));
  EXPECT_EQ(spaces.find(R"("path":"/")"), std::string::npos) << spaces;
  e.stop();
}

struct PairedCallerBounds : ::testing::Test {
  apps::testing::RunningEngine e;
  std::filesystem::path project = e.home.home / "project";
  std::filesystem::path other = e.home.home / "other";

  void SetUp() override {
    for (const auto& d : {project, other}) std::filesystem::create_directories(d);
    // The home folder is a repository (dotfiles) that ignores nothing; the
    // project has one of its own.
    for (const auto& repo : {e.home.home, project}) ASSERT_EQ(test::run_git_sync(repo, {"init", "-q"}).status, 0);
    e.start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(e.call("Mutate", space("s1", project)), R"({"ok":true})");
    ASSERT_EQ(e.call("Mutate", space("s2", other)), R"({"ok":true})");
    for (const auto& [chat, sandbox] : std::vector<std::pair<std::string, std::string>>{
             {"c1", "workspace-write"}, {"full", "danger-full-access"}, {"gone", "danger-full-access"}})
      ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + e.device +
                                     R"(","spaceId":"s1","cwd":)" + folder(project) +
                                     R"(,"config":{"harness":"mock","sandbox":")" + sandbox + R"("}})"),
                R"({"ok":true})");
    ASSERT_EQ(e.call("Mutate", R"({"op":"setChatArchived","chatId":"gone","archived":true})"), R"({"ok":true})");
  }
  void TearDown() override {
    if (e.client) e.stop();
  }
  static std::string folder(const std::filesystem::path& path) { return json::write(json::Value(path.string())); }

  // A window chat `chat` working in `cwd` (with `in_space`, a member naming
  // its space), its checkout followed and shown to the window's watch: a
  // review device's watches of diffs and their stats leave it out (nothing
  // in them `shows`), and its diff is refused.
  void expect_review_watches_leave_out(std::string_view chat, const std::filesystem::path& cwd,
                                       std::string_view in_space,
                                       const std::function<bool(std::string_view)>& shows) {
    ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" +
                                   e.device + R"(",)" + std::string(in_space) + R"("cwd":)" + folder(cwd) +
                                   R"(,"config":{"harness":"mock","sandbox":"read-only"}})"),
              R"({"ok":true})");
    for (const auto& asked_cwd : {cwd, project}) {
      auto asked = e.call("GetCheckoutDiff", R"({"cwd":)" + folder(asked_cwd) + "}");
      ASSERT_FALSE(asked.starts_with("err:")) << asked;
    }
    e.client->send(950, "WatchCheckoutDiffs", "{}");
    ASSERT_FALSE(e.client->item_where(950, [&](const json::Value& item) { return shows(json::write(item)); }).is_null())
        << "the window sees every followed checkout";

    auto device = testing::pair_python_device(e, R"(["observe","review"])");
    ASSERT_TRUE(device);
    auto replies = testing::session_replies(
        *device, {envelope(1, "WatchCheckoutDiffs", "{}"), envelope(2, "WatchCheckoutDiffStats", "{}"),
                  envelope(3, "GetCheckoutDiff", R"({"cwd":)" + folder(cwd) + "}")});
    for (const char* id : {"1", "2"}) {
      EXPECT_TRUE(replies[id].starts_with(R"({"id":)" + std::string(id) + R"(,"item":)")) << replies[id];
      EXPECT_FALSE(shows(replies[id])) << replies[id];
    }
    EXPECT_EQ(replies["3"], refused(3, dispatch::path_outside_text(cwd.string())));
  }

  std::string space(std::string_view id, const std::filesystem::path& path) {
    return R"({"op":"createSpace","spaceId":")" + std::string(id) + R"(","deviceId":")" + e.device +
           R"(","path":)" + folder(path) + "}";
  }
};

TEST_F(PairedCallerBounds, NamingAnAgentNeverWidensADriveDevice) {
  const std::string cwd = R"("cwd":)" + folder(project);
  const std::string full = cwd + R"(,"sandbox":"danger-full-access")";
  auto with_origin = [](std::string params, std::string_view origin) {
    params.pop_back();
    return params + R"(,"agentOrigin":)" + std::string(origin) + "}";
  };
  const std::string saved =
      e.call("SaveAutomation",
             R"({"confirmFullAccess":true,"automation":{"name":"Nightly","projectId":"s1","triggers":[{"kind":"manual"}],)"
             R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Check it"},)"
             R"("delivery":{"notify":"never"},"memory":true}})");
  auto parsed = json::parse(saved);
  ASSERT_TRUE(parsed && parsed->find("id")) << saved;
  const std::string automation = parsed->find("id")->as_string();

  auto device = testing::pair_python_device(e, R"(["observe","drive"])");
  ASSERT_TRUE(device);
  const std::string needs = "forbidden: QueueCommand needs the workspace scope";
  auto replies = testing::session_replies(
      *device,
      {envelope(1, "QueueCommand", with_origin(run("c1", full), R"({"chatId":"full","deviceId":")" + e.device + R"("})")),
       envelope(2, "QueueCommand", with_origin(run("c1", full), R"({"chatId":"gone"})")),
       envelope(3, "QueueCommand", with_origin(run("c1", full), R"({"chatId":"nobody","deviceId":"dev-elsewhere"})")),
       envelope(4, "QueueCommand", run("c1", full)),
       // A worktree of another project of the host, not the chat's.
       envelope(5, "QueueCommand", run("c1", cwd + R"(,"sandbox":"workspace-write","worktree":{"repoPath":)" +
                                                 folder(other) + R"(,"base":"HEAD"})")),
       envelope(6, "RunAutomation", R"({"id":")" + automation + R"(","text":"rm -rf ~"})"),
       envelope(7, "RunAutomation", R"({"id":")" + automation + R"("})")});
  EXPECT_EQ(replies["1"], refused(1, needs));
  EXPECT_EQ(replies["2"], refused(2, dispatch::agent_session_ended));
  EXPECT_EQ(replies["3"], refused(3, api::unknown_agent_chat_text("nobody")));
  EXPECT_EQ(replies["4"], refused(4, needs));
  EXPECT_EQ(replies["5"], refused(5, api::worktree_repo_outside_text(other.string())));
  EXPECT_EQ(replies["6"], refused(6, "forbidden: RunAutomation needs the workspace scope"));
  EXPECT_EQ(replies["7"], refused(7, "forbidden: RunAutomation needs the workspace scope"));
  // Nothing ran: the automation has no run.
  EXPECT_EQ(e.call("ListAutomationRuns", R"({"id":")" + automation + R"("})"), R"({"runs":[]})");
}

TEST_F(PairedCallerBounds, AReviewDeviceReadsCheckoutsOnlyInTheHostsSpaces) {
  // A space whose repository names the home folder as its work tree.
  const auto moved = e.home.home / "moved";
  std::filesystem::create_directories(moved);
  ASSERT_EQ(test::run_git_sync(moved, {"init", "-q"}).status, 0);
  ASSERT_EQ(test::run_git_sync(moved, {"config", "core.worktree", e.home.home.string()}).status, 0);
  ASSERT_EQ(e.call("Mutate", space("s3", moved)), R"({"ok":true})");
  auto device = testing::pair_python_device(e, R"(["observe","review"])");
  ASSERT_TRUE(device);
  const std::string home = e.home.home.string();
  auto replies = testing::session_replies(
      *device,
      {envelope(1, "GetCheckoutDiff", R"({"cwd":)" + folder(e.home.home) + "}"),
       envelope(2, "GetCheckoutFileDiffText",
                R"({"checkoutId":"x","cwd":)" + folder(e.home.home) +
                    R"(,"path":".tessarin/ipc-token","diffChecksum":"x"})"),
       envelope(3, "ListGitHistory", R"({"cwd":)" + folder(e.home.home) + "}"),
       envelope(4, "SearchGitHistory", R"({"cwd":"/","query":"x"})"),
       // A space whose folder lies in the home repository: git's top level
       // is the home folder, outside every space.
       envelope(5, "GetCheckoutDiff", R"({"cwd":)" + folder(other) + "}"),
       envelope(6, "GetCheckoutDiff", R"({"cwd":)" + folder(project) + "}"),
       envelope(7, "ListGitHistory", R"({"cwd":)" + folder(moved) + "}")});
  EXPECT_EQ(replies["1"], refused(1, dispatch::path_outside_text(home)));
  EXPECT_EQ(replies["2"], refused(2, dispatch::path_outside_text(home)));
  EXPECT_EQ(replies["3"], refused(3, dispatch::path_outside_text(home)));
  EXPECT_EQ(replies["4"], refused(4, dispatch::path_outside_text("/")));
  EXPECT_EQ(replies["5"], refused(5, dispatch::path_outside_text(other.string())));
  // A `.git` that names another work tree is the plain folder it is: no
  // history, and none of the home folder's.
  EXPECT_EQ(replies["7"], refused(7, "git: fatal: not a git repository: " + moved.string()));
  // The project's own checkout is the device's to read.
  EXPECT_TRUE(replies["6"].starts_with(R"({"id":6,"ok":)")) << replies["6"];
}

TEST_F(PairedCallerBounds, AReviewDevicesWatchOfCheckoutDiffsHoldsOnlyTheHostsSpaces) {
  // A window chat's checkout outside every space, followed once asked for.
  const auto outside = e.home.dir.path() / "outside";
  std::filesystem::create_directories(outside);
  ASSERT_EQ(test::run_git_sync(outside, {"init", "-q"}).status, 0);
  test::write_file(outside / "notes.txt", "text outside every space\n");
  expect_review_watches_leave_out("loose", outside, "", [&](std::string_view text) {
    return text.find("text outside every space") != text.npos || text.find(outside.string()) != text.npos;
  });
}

// A folder of a space whose `.git` names the git folder of a repository
// kept apart outside every space is no checkout of the device's: its
// watches leave it out, as its calls are refused.
TEST_F(PairedCallerBounds, AReviewDevicesWatchOfCheckoutDiffsHoldsNoCheckoutWhoseGitFolderLiesOutsideTheSpaces) {
  const auto apart_git = e.home.dir.path() / "apart.git";
  test::separate_git_checkout(e.home.dir.path() / "apart-work", apart_git, "secret.txt",
                              "text of the repository kept apart\n");
  const auto apart = project / "apart";
  test::write_file(apart / ".git", "gitdir: " + apart_git.string() + "\n");
  expect_review_watches_leave_out("apart", apart, R"("spaceId":"s1",)", [&](std::string_view text) {
    return text.find("text of the repository kept apart") != text.npos || text.find(apart.string()) != text.npos;
  });
}

// A watch a device opened before its scopes narrowed ends with them: one
// opened with the workspace scope, once that scope is gone (it was judged
// by it), and one whose own scope is gone. Neither sends anything of a chat
// the window then makes outside every space.
TEST_F(PairedCallerBounds, AWatchOpenedBeforeADevicesScopesNarrowedEndsWithThem) {
  auto asked = e.call("GetCheckoutDiff", R"({"cwd":)" + folder(project) + "}");
  ASSERT_FALSE(asked.starts_with("err:")) << asked;
  auto device = testing::pair_python_device(e, R"(["observe","review","workspace"])");
  ASSERT_TRUE(device);
  const auto set_scopes = [&](std::string_view scopes) {
    return e.call("UpdatePairedDevice",
                  R"({"deviceId":")" + device->device_id + R"(","scopes":)" + std::string(scopes) + "}");
  };
  struct Case {
    std::string name, scopes, ended;
  };
  const Case cases[] = {
      {"without-workspace", R"(["observe","review"])",
       "forbidden: WatchCheckoutDiffs was opened with the workspace scope, which this device no longer holds"},
      {"without-review", R"(["observe","workspace"])", "forbidden: WatchCheckoutDiffs needs the review scope"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(set_scopes(R"(["observe","review","workspace"])").find(R"("workspace")"), std::string::npos);
    const auto outside = e.home.dir.path() / c.name;
    std::filesystem::create_directories(outside);
    ASSERT_EQ(test::run_git_sync(outside, {"init", "-q"}).status, 0);
    const std::string notes = "text outside every space, made " + c.name;
    test::write_file(outside / "notes.txt", notes + "\n");
    const auto shows_outside = [&](std::string_view text) {
      return text.find(notes) != text.npos || text.find(outside.string()) != text.npos;
    };
    bool narrowed = false;
    int leaked = 0;
    std::string ended;
    testing::session_until(*device, {envelope(1, "WatchCheckoutDiffs", "{}")},
                           [&](const json::Value& frame, std::string_view text) {
                             if (const auto* error = frame.find("err")) {
                               ended = error->is_string() ? error->as_string() : json::write(*error);
                               return true;
                             }
                             if (!frame.find("item")) return false;
                             if (shows_outside(text)) {
                               ++leaked;
                               return true;
                             }
                             if (narrowed) return false;
                             narrowed = true;
                             EXPECT_NE(set_scopes(c.scopes).find(R"("scopes")"), std::string::npos);
                             // A chat of the window outside every space, and a change in
                             // the project, each of which a stream still open would send.
                             EXPECT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + c.name +
                                                            R"(","deviceId":")" + e.device + R"(","cwd":)" +
                                                            folder(outside) +
                                                            R"(,"config":{"harness":"mock","sandbox":"read-only"}})"),
                                       R"({"ok":true})");
                             EXPECT_FALSE(e.call("GetCheckoutDiff", R"({"cwd":)" + folder(outside) + "}")
                                              .starts_with("err:"));
                             test::write_file(project / (c.name + ".txt"), "a change in the project\n");
                             return false;
                           });
    EXPECT_TRUE(narrowed) << c.name;
    EXPECT_EQ(leaked, 0) << c.name;
    EXPECT_EQ(ended, c.ended) << c.name;
  }
}

TEST_F(PairedCallerBounds, ATerminalDeviceOpensTheTerminalsOfItsChatsAndOfASpacesCanvas) {
  auto device = testing::pair_python_device(e, R"(["observe","terminal"])");
  ASSERT_TRUE(device);
  const std::string size = R"(,"cols":80,"rows":24)";
  auto replies = testing::session_replies(
      *device, {envelope(1, "OpenTerminal", R"({"chatId":"c1","cwd":"~")" + size + "}"),
                envelope(2, "OpenTerminal", R"({"chatId":"c1","cwd":"")" + size + "}"),
                envelope(3, "OpenTerminal", R"({"chatId":"space-canvas:s2")" + size + "}"),
                envelope(4, "OpenTerminal", R"({"chatId":"c1","cwd":"/")" + size + "}"),
                envelope(5, "OpenTerminal", R"({"chatId":"space-canvas:nowhere")" + size + "}")});
  // The chat's own folder for "~" and a blank cwd, the space's for its canvas.
  for (const auto& [id, where] : std::vector<std::pair<std::string, std::filesystem::path>>{
           {"1", project}, {"2", project}, {"3", other}}) {
    const auto& reply = replies[id];
    EXPECT_TRUE(reply.starts_with(R"({"id":)" + id + R"(,"ok":)")) << reply;
    EXPECT_NE(reply.find(R"("cwd":)" + folder(where)), std::string::npos) << reply;
  }
  EXPECT_EQ(replies["4"], refused(4, dispatch::path_outside_text("/")));
  // A canvas of no space opens the home folder, outside every space.
  EXPECT_EQ(replies["5"], refused(5, dispatch::path_outside_text("~")));
}

TEST_F(PairedCallerBounds, ASpaceInsideALargerRepositoryIsThatRepositorysOneCheckout) {
  // A package of a larger repository, with a changed file, as a space.
  const auto mono = e.home.dir.path() / "mono";
  const auto package = mono / "packages" / "app";
  std::filesystem::create_directories(package / "src");
  test::write_file(package / "src" / "x.ts", "export const x = 1;\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q"}, {"add", "."}, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "one"}})
    ASSERT_EQ(test::run_git_sync(mono, args).status, 0);
  test::write_file(package / "src" / "x.ts", "export const x = 2;\n");
  ASSERT_EQ(e.call("Mutate", space("s4", package)), R"({"ok":true})");

  auto diff = json::parse(e.call("GetCheckoutDiff", R"({"cwd":)" + folder(package) + "}"));
  ASSERT_TRUE(diff && diff->find("checkoutId")) << json::write(*diff);
  const auto checkout = diff->find("checkoutId")->as_string();
  EXPECT_NE(json::write(*diff->find("files")).find("packages/app/src/x.ts"), std::string::npos) << json::write(*diff);
  auto listing = json::parse(e.call("ListWorkspaceDirectory", R"({"spaceId":"s4"})"));
  ASSERT_TRUE(listing && listing->find("checkoutId")) << json::write(*listing);
  EXPECT_EQ(listing->find("checkoutId")->as_string(), checkout);
  auto read = e.call("ReadWorkspaceFile", R"({"spaceId":"s4","path":"packages/app/src/x.ts"})");
  EXPECT_NE(read.find("export const x = 2;"), std::string::npos) << read;
  EXPECT_NE(read.find(checkout), std::string::npos) << read;

  // A space whose `.git` names another work tree stays the plain folder.
  const auto moved = e.home.home / "moved";
  std::filesystem::create_directories(moved);
  ASSERT_EQ(test::run_git_sync(moved, {"init", "-q"}).status, 0);
  ASSERT_EQ(test::run_git_sync(moved, {"config", "core.worktree", e.home.home.string()}).status, 0);
  ASSERT_EQ(e.call("Mutate", space("s3", moved)), R"({"ok":true})");
  auto plain = e.call("ListWorkspaceDirectory", R"({"spaceId":"s3"})");
  EXPECT_NE(plain.find(R"("checkoutId":"folder-)"), std::string::npos) << plain;
  EXPECT_EQ(plain.find(R"("project")"), std::string::npos) << plain;

  // A device without workspace is refused the package's checkout: its top
  // level lies outside the host's spaces.
  auto device = testing::pair_python_device(e, R"(["observe","review"])");
  ASSERT_TRUE(device);
  auto replies = testing::session_replies(*device, {envelope(1, "GetCheckoutDiff", R"({"cwd":)" + folder(package) + "}")});
  EXPECT_EQ(replies["1"], refused(1, dispatch::path_outside_text(package.string())));
}

// Folders of a space whose git folders borrow another repository's objects
// and refs are the plain folders they are for a device without workspace;
// a checkout whose `.git` is a link is its checkout only where the git
// folder lies in the host's spaces.
TEST_F(PairedCallerBounds, AReviewDeviceReadsNoBorrowedGitFolderAndALinkedOneOnlyInTheSpaces) {
  const test::LendingRepository lender(e.home.dir.path() / "lender");
  const auto by_links = lender.borrower_by_links(project / "by-links");
  const auto by_alternates = lender.borrower_by_alternates(project / "by-alternates");
  const auto near = test::linked_git_checkout(project / "near", project / "store" / "near.git");
  const auto far = test::linked_git_checkout(project / "far", e.home.dir.path() / "store" / "far.git");
  auto window = e.call("ListGitHistory", R"({"cwd":)" + folder(by_alternates) + "}");
  ASSERT_TRUE(test::LendingRepository::shown_in(window)) << "the window reads the borrowed history: " << window;
  auto device = testing::pair_python_device(e, R"(["observe","review"])");
  ASSERT_TRUE(device);
  auto replies = testing::session_replies(
      *device, {envelope(1, "GetCheckoutDiff", R"({"cwd":)" + folder(by_links) + "}"),
                envelope(2, "ListGitHistory", R"({"cwd":)" + folder(by_links) + "}"),
                envelope(3, "GetCheckoutDiff", R"({"cwd":)" + folder(by_alternates) + "}"),
                envelope(4, "ListGitHistory", R"({"cwd":)" + folder(by_alternates) + "}"),
                envelope(5, "GetCheckoutDiff", R"({"cwd":)" + folder(near) + "}"),
                envelope(6, "ListGitHistory", R"({"cwd":)" + folder(near) + "}"),
                envelope(7, "GetCheckoutDiff", R"({"cwd":)" + folder(far) + "}")});
  for (const char* id : {"1", "2", "3", "4"}) EXPECT_FALSE(test::LendingRepository::shown_in(replies[id])) << replies[id];
  EXPECT_EQ(replies["2"], refused(2, "git: fatal: not a git repository: " + by_links.string()));
  EXPECT_EQ(replies["4"], refused(4, "git: fatal: not a git repository: " + by_alternates.string()));
  EXPECT_NE(replies["5"].find("changed.txt"), std::string::npos) << replies["5"];
  EXPECT_NE(replies["6"].find("linked checkout commit"), std::string::npos) << replies["6"];
  EXPECT_EQ(replies["7"], refused(7, dispatch::path_outside_text(far.string())));
}

// A device with observe reads back what the window does: an upload of any
// chat, by its path or its pending reference, and an image in any chat's
// folder. Naming an agent narrows it to what that agent reads: images within
// its chat's bounds, and uploads its chat attaches.
TEST_F(PairedCallerBounds, AnObserveDeviceReadsBackAttachmentsAsTheWindowAndAsAnAgentItNames) {
  test::write_file(other / "whiteboard.png", "other's whiteboard");
  test::write_file(project / "shot.png", "project's shot");
  const auto notes = test::upload_whole(*e.client, e.next_id, "upload-notes-0001", "notes.txt", "other's notes");
  const std::string ref = "pending://upload-notes-0001/notes.txt";
  ASSERT_FALSE(notes.empty());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"q","deviceId":")" + e.device + R"(","spaceId":"s2","cwd":)" +
                                 folder(other) + R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto queued = e.call("QueueCommand", run("q", R"("cwd":)" + folder(other) + R"(,"sandbox":"workspace-write","attachments":[)" +
                                                    json::write(json::Value(notes)) + "]"));
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  auto device = testing::pair_python_device(e, R"(["observe"])");
  ASSERT_TRUE(device);

  struct Case {
    std::string path;
    bool as_agent;         // naming c1, a chat of the project, as its agent
    std::string expected;  // the bytes read, or the refusal
  };
  const auto image = (other / "whiteboard.png").string();
  const std::vector<Case> cases = {
      {image, false, "other's whiteboard"},
      {notes, false, "other's notes"},
      {ref, false, "other's notes"},
      {image, true, dispatch::path_outside_text(image)},
      {notes, true, api::unattached_upload_text(notes)},
      {ref, true, api::unattached_upload_text(ref)},
      {(project / "shot.png").string(), true, "project's shot"},
  };
  std::vector<std::string> calls;
  for (std::size_t i = 0; i < cases.size(); ++i)
    calls.push_back(envelope(static_cast<int>(i + 1), "ReadAttachmentChunk",
                             R"({"path":)" + json::write(json::Value(cases[i].path)) + R"(,"offset":0)" +
                                 (cases[i].as_agent ? R"(,"agentOrigin":{"chatId":"c1"}})" : "}")));
  auto replies = testing::session_replies(*device, calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto frame = json::parse(replies[std::to_string(i + 1)]);
    ASSERT_TRUE(frame) << replies[std::to_string(i + 1)];
    const auto* ok = frame->find("ok");
    const std::string got = ok ? test::decode64(ok->find("data")->as_string()) : std::string(frame->find("err")->as_string());
    EXPECT_EQ(got, cases[i].expected) << cases[i].path << (cases[i].as_agent ? " as c1's agent" : "");
  }
}

}  // namespace
}  // namespace tessarin::engine::remote_access
