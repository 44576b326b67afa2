// How far an agent's calls reach: the folder test over a real file system
// (links, "..", linked worktrees), and the engine program refusing an
// agent's createChat, QueueMessage and QueueCommand that go beyond its chat
// while the window's calls stay as they were.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/chats/agent_reach.hpp"
#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/workspace/agent_reach.hpp"
#include "engine/workspace/chat_folder.hpp"
#include "support/git_repo.hpp"
#include "support/lent_git_folders.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::workspace {
namespace {

namespace stdfs = std::filesystem;
using doc::SandboxMode;

// The git folders of a linked worktree `tree` of `main` as git writes them:
// its `.git` file, and in `main`'s git folder one that names it back.
void linked_worktree(const stdfs::path& main, const stdfs::path& tree, const std::string& name) {
  const auto admin = main / ".git" / "worktrees" / name;
  test::write_file(admin / "HEAD", "ref: refs/heads/" + name + "\n");
  test::write_file(admin / "commondir", "../..\n");
  test::write_file(admin / "gitdir", (tree / ".git").string() + "\n");
  test::write_file(tree / ".git", "gitdir: " + admin.string() + "\n");
}

// A home with a project (and a linked worktree of it), another project, a
// folder that is neither, and links out of the project.
struct Folders {
  test::TempDir dir;
  stdfs::path home = dir.path() / "home";
  stdfs::path project = home / "project";
  stdfs::path other = home / "other";
  stdfs::path outside = home / "outside";
  stdfs::path worktree = home / "worktrees" / "project" / "swift-otter";
  stdfs::path stranger = home / "worktrees" / "elsewhere" / "calm-lynx";
  stdfs::path nowhere = home / "shared" / "nowhere";
  stdfs::path unnamed = home / "shared" / "unnamed";

  Folders() {
    for (const auto& d : {project / "src", other, outside, worktree / "lib", stranger, nowhere / "deep", unnamed})
      stdfs::create_directories(d);
    linked_worktree(project, worktree, "swift-otter");
    // A worktree of a repository that is no project here.
    linked_worktree(outside, stranger, "calm-lynx");
    // Folders outside the project whose `.git` file names a git folder of
    // its worktrees: one that does not exist, and one that names another
    // work tree back.
    test::write_file(nowhere / ".git", "gitdir: " + (project / ".git/worktrees/nowhere").string() + "\n");
    test::write_file(unnamed / ".git", "gitdir: " + (project / ".git/worktrees/swift-otter").string() + "\n");
    // Below the worktree, a `.git` file naming the stranger's git folder.
    test::write_file(worktree / "lib" / "inner" / ".git",
                     "gitdir: " + (outside / ".git/worktrees/calm-lynx").string() + "\n");
    stdfs::create_directory_symlink("/", project / "escape");
    stdfs::create_directory_symlink(outside, project / "src" / "away");
    stdfs::create_directory_symlink(project / "src", outside / "in");
  }
};

TEST(AgentReach, AFolderIsWithinReachOnlyAsTheSystemWillOpenIt) {
  Folders f;
  const FolderReach reach{.roots = {f.project.string(), f.other.string()}, .projects = {f.project.string()}};
  struct Case {
    std::string folder;
    bool inside;
  };
  const std::string p = f.project.string();
  for (const auto& c : std::vector<Case>{
           {"/", false},
           {p, true},
           {p + "/", true},
           {p + "/src", true},
           {p + "/src/not-yet/deeper", true},
           {f.other.string(), true},
           {f.worktree.string(), true},
           {(f.worktree / "lib").string(), true},
           {(f.worktree / "new").string(), true},
           // ".." that leaves, whether the folders on the way exist or not.
           {p + "/..", false},
           {p + "/src/../../outside", false},
           {p + "/new/../../outside", false},
           {p + "-sibling", false},
           // Links out of the project, and a link from outside into it.
           {p + "/escape", false},
           {p + "/escape/etc", false},
           {p + "/src/away", false},
           // The system follows the link first, then "..": back in the project.
           {p + "/src/away/../project", true},
           {(f.outside / "in").string(), false},
           {f.outside.string(), false},
           {f.stranger.string(), false},
           // A `.git` file alone makes no worktree of the project, and no
           // `.git` below a worktree takes a folder out of it.
           {f.nowhere.string(), false},
           {(f.nowhere / "deep").string(), false},
           {f.unnamed.string(), false},
           {(f.worktree / "lib" / "inner").string(), true},
           {f.home.string(), false},
           {"~", false},
           {"~/project", true},
           {"~/project/../outside", false},
           {"project", false},
           {"", false},
       }) {
    EXPECT_EQ(folder_within(c.folder, reach, f.home, true), c.inside) << c.folder;
  }
  // Without the agent's project its worktrees are not within reach.
  EXPECT_FALSE(folder_within(f.worktree.string(), FolderReach{.roots = {p}, .projects = {}}, f.home, true));
}

// A fifo planted where a worktree's files are read (git would block on it)
// holds no judgement: the worktree is then no worktree of the project, out
// of reach, and no chat's project.
// A file is read beneath the folder of the reach that holds it, as the
// system opens it: the project, another root, or a linked worktree; a file
// reached through a link out of them, or "..", is held by none.
TEST(AgentReach, AFileIsReadBeneathTheFolderOfTheReachThatHoldsIt) {
  Folders f;
  const FolderReach reach{.roots = {f.project.string(), f.other.string()}, .projects = {f.project.string()}};
  const std::string p = f.project.string();
  for (const auto& [file, root] : std::vector<std::pair<std::string, std::optional<stdfs::path>>>{
           {p + "/src/shot.png", stdfs::canonical(f.project)},
           {"~/project/shot.png", stdfs::canonical(f.project)},
           {(f.other / "board.png").string(), stdfs::canonical(f.other)},
           {(f.worktree / "lib" / "icon.png").string(), stdfs::canonical(f.worktree)},
           {p + "/src/away/board.png", std::nullopt},
           {p + "/escape/etc/hostname", std::nullopt},
           {p + "/../outside/board.png", std::nullopt},
           {(f.outside / "in" / "shot.png").string(), std::nullopt},
           {"shot.png", std::nullopt},
       }) {
    const auto found = file_root_within(file, reach, f.home, true);
    EXPECT_EQ(found ? std::optional(found->root) : std::nullopt, root) << file;
  }
}

TEST(AgentReach, AFifoInAWorktreesGitFolderHoldsNoJudgement) {
  for (const std::string name : {"commondir", "gitdir", "HEAD"}) {
    SCOPED_TRACE(name);
    Folders f;
    const FolderReach reach{.roots = {f.project.string()}, .projects = {f.project.string()}};
    ASSERT_TRUE(folder_within(f.worktree.string(), reach, f.home, true));
    const auto fifo = f.project / ".git" / "worktrees" / "swift-otter" / name;
    test::plant_fifo(fifo);
    bool inside = true;
    EXPECT_TRUE(test::returns_within({fifo}, [&] { inside = folder_within(f.worktree.string(), reach, f.home, true); }));
    EXPECT_FALSE(inside);
    std::optional<stdfs::path> main_root = f.project;
    EXPECT_TRUE(test::returns_within({fifo}, [&] { main_root = linked_worktree_main_root(f.worktree); }));
    EXPECT_EQ(main_root, std::nullopt);
  }
}

TEST(AgentReach, AFolderOfAnotherDeviceIsJudgedAsWritten) {
  const FolderReach reach{.roots = {"/srv/project"}, .projects = {"/srv/project"}};
  const stdfs::path home = "/nonexistent-home";
  for (const auto& [folder, inside] : std::vector<std::pair<std::string, bool>>{
           {"/srv/project", true},
           {"/srv/project/a/b", true},
           {"/srv/project/../etc", false},
           {"/srv/projects", false},
           {"/", false},
           {"~", false},
           {"relative", false},
       })
    EXPECT_EQ(folder_within(folder, reach, home, false), inside) << folder;
}

TEST(AgentReach, ACheckoutCountsOnlyWhereGitsTopLevelIsWithinReachToo) {
  test::TempDir dir;
  const auto home = stdfs::canonical(dir.path());
  // The home folder is a repository (dotfiles); one project in it has a
  // repository of its own, one has none, one's repository names the home
  // folder as its work tree, one's `.git` file names the home folder's git
  // folder, and one holds a repository no git can open that names the home
  // folder as its work tree. Two have repositories libgit2 cannot open,
  // which git reads: one ordinary (worktreeConfig), one a partial clone
  // naming the home folder as its work tree.
  const auto own = home / "own";
  const auto bare = home / "plain";
  const auto moved = home / "moved";
  const auto borrowed = home / "borrowed";
  const auto odd = home / "odd";
  const auto extended = home / "extended";
  const auto partial = home / "partial";
  for (const auto& d : {own / "src", bare / "src", moved, borrowed, odd, extended / "src", partial})
    stdfs::create_directories(d);
  for (const auto& repo : {home, own, moved, odd, extended, partial})
    ASSERT_EQ(test::run_git_sync(repo, {"init", "-q"}).status, 0);
  ASSERT_EQ(test::run_git_sync(moved, {"config", "core.worktree", home.string()}).status, 0);
  test::write_file(borrowed / ".git", "gitdir: " + (home / ".git").string() + "\n");
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const auto configure = [](const stdfs::path& repo, const Settings& settings) {
    for (const auto& [key, value] : settings) ASSERT_EQ(test::run_git_sync(repo, {"config", key, value}).status, 0);
  };
  configure(odd, {{"core.worktree", home.string()},
                  {"core.repositoryformatversion", "1"},
                  {"extensions.unknownThing", "true"}});
  configure(extended, {{"core.repositoryformatversion", "1"}, {"extensions.worktreeConfig", "true"}});
  configure(partial, {{"core.worktree", home.string()},
                      {"core.repositoryformatversion", "1"},
                      {"extensions.partialClone", "origin"}});
  // A linked worktree of `own`; a `.git` folder and a worktree's git folder
  // that name the home folder's as their common one; a `.git` file naming a
  // separate git folder outside the reach, and one naming a separate git
  // folder within it.
  const auto linked = home / "linked";
  const auto forged = home / "forged";
  const auto fake = home / "fake";
  const auto lent = home / "lent";
  const auto separate = home / "separate";
  const auto separate_git = home / "separate-git";
  test::git_ok(own, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  test::git_ok(own, {"worktree", "add", "-q", "-b", "side", linked.string()});
  test::write_file(forged / ".git" / "HEAD", "ref: refs/heads/main\n");
  test::write_file(forged / ".git" / "commondir", (home / ".git").string() + "\n");
  test::write_file(fake / ".git", "gitdir: " + (fake / "admin").string() + "\n");
  test::write_file(fake / "admin" / "HEAD", "ref: refs/heads/main\n");
  test::write_file(fake / "admin" / "commondir", (home / ".git").string() + "\n");
  test::write_file(fake / "admin" / "gitdir", (fake / ".git").string() + "\n");
  stdfs::create_directories(home / "elsewhere");
  test::git_ok(home / "elsewhere", {"init", "-q", "--separate-git-dir", (home / "elsewhere-git").string()});
  test::write_file(lent / ".git", "gitdir: " + (home / "elsewhere-git").string() + "\n");
  stdfs::create_directories(separate);
  test::git_ok(separate, {"init", "-q", "--separate-git-dir", separate_git.string()});
  // Git folders that borrow the objects and refs of a repository outside
  // the reach: by links to its objects and refs; by alternates naming its
  // objects and a link to its branch's ref; by a link to its packed refs; by
  // a relative alternate that leads out; by a quoted alternate. Their like
  // within reach: a clone sharing `own`'s objects. A `.git` link to a git
  // folder within reach, and one to a git folder outside it.
  const test::LendingRepository lender(home / "lender");
  test::git_ok(lender.root, {"tag", "lent"});
  test::git_ok(lender.root, {"pack-refs"});
  const auto lender_git = lender.root / ".git";
  const auto borrow_links = lender.borrower_by_links(home / "borrow-links");
  const auto borrow_alternates = lender.borrower_by_alternates(home / "borrow-alternates");
  const auto borrow_packed = home / "borrow-packed";
  const auto borrow_relative = home / "borrow-relative";
  const auto borrow_quoted = home / "borrow-quoted";
  const auto shared = home / "shared";
  const auto near_git = home / "near-git";
  const auto near_link = test::linked_git_checkout(home / "near-link", near_git);
  const auto far_link = test::linked_git_checkout(home / "far-link", home / "far-git");
  for (const auto& repo : {borrow_packed, borrow_relative, borrow_quoted}) {
    stdfs::create_directories(repo);
    test::git_ok(repo, {"init", "-q", "-b", "main"});
  }
  stdfs::create_symlink(lender_git / "packed-refs", borrow_packed / ".git/packed-refs");
  test::write_file(borrow_relative / ".git/objects/info/alternates", "../../../lender/.git/objects\n");
  test::write_file(borrow_quoted / ".git/objects/info/alternates", "\"" + (own / ".git/objects").string() + "\"\n");
  test::git_ok(home, {"clone", "-q", "--shared", own.string(), shared.string()});
  const FolderReach reach{.roots = {own.string(), bare.string(), moved.string(), borrowed.string(), odd.string(),
                                    extended.string(), partial.string(), linked.string(), forged.string(),
                                    fake.string(), lent.string(), separate.string(), separate_git.string(),
                                    borrow_links.string(), borrow_alternates.string(), borrow_packed.string(),
                                    borrow_relative.string(), borrow_quoted.string(), shared.string(),
                                    near_link.string(), near_git.string(), far_link.string()},
                          .projects = {}};
  // What the place is: the checkout's top level (with its git folder), or
  // the plain folder; none when outside the reach. A workspace's files
  // inside a repository whose top level is outside are its plain folder.
  struct Case {
    stdfs::path folder;
    std::optional<api::DiskPlace> checkout;
    std::optional<api::DiskPlace> workspace;
  };
  const auto plain = [](const stdfs::path& p) { return api::DiskPlace{p, std::nullopt}; };
  const auto checkout = [](const stdfs::path& p) { return api::DiskPlace{p, p / ".git"}; };
  for (const auto& c : std::vector<Case>{
           {own, checkout(own), checkout(own)},
           {own / "src", checkout(own), checkout(own)},
           {extended, checkout(extended), checkout(extended)},
           {extended / "src", checkout(extended), checkout(extended)},
           // Inside the home folder's work tree, whose top level is outside.
           {bare, std::nullopt, plain(bare)},
           {bare / "src", std::nullopt, plain(bare / "src")},
           // A `.git` that leads elsewhere is the plain folder it is.
           {moved, plain(moved), plain(moved)},
           {borrowed, plain(borrowed), plain(borrowed)},
           {odd, plain(odd), plain(odd)},
           {partial, plain(partial), plain(partial)},
           // A linked worktree's git folder lies in its repository's.
           {linked, api::DiskPlace{linked, own / ".git" / "worktrees" / "linked"},
            api::DiskPlace{linked, own / ".git" / "worktrees" / "linked"}},
           // A git folder that borrows another repository's objects and refs.
           {forged, plain(forged), plain(forged)},
           {fake, plain(fake), plain(fake)},
           // A separate git folder counts only within reach.
           {lent, std::nullopt, plain(lent)},
           {separate, api::DiskPlace{separate, separate_git}, api::DiskPlace{separate, separate_git}},
           // Whatever git reads of the git folder lies within reach, or the
           // folder is the plain one it is.
           {borrow_links, plain(borrow_links), plain(borrow_links)},
           {borrow_alternates, plain(borrow_alternates), plain(borrow_alternates)},
           {borrow_packed, plain(borrow_packed), plain(borrow_packed)},
           {borrow_relative, plain(borrow_relative), plain(borrow_relative)},
           {borrow_quoted, plain(borrow_quoted), plain(borrow_quoted)},
           {shared, checkout(shared), checkout(shared)},
           // A `.git` link counts as a `.git` file naming where it leads.
           {near_link, api::DiskPlace{near_link, near_git}, api::DiskPlace{near_link, near_git}},
           {far_link, std::nullopt, plain(far_link)},
           {home, std::nullopt, std::nullopt},
       }) {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
    for (const auto& [use, expected] : {std::pair{dispatch::PathUse::Checkout, c.checkout},
                                        std::pair{dispatch::PathUse::Workspace, c.workspace}}) {
      auto place = rt::block_on(runtime, checkout_place_within(c.folder.string(), reach, home, true, use,
                                                               rt::system_clock(), env::Environment::from_process()));
      ASSERT_TRUE(place) << c.folder;
      // A checkout carries the common folder judged with it: its repository's.
      auto want = expected;
      if (want && want->git_dir) want->common_dir = git::common_git_dir(*want->git_dir);
      EXPECT_EQ(*place, want) << c.folder << (use == dispatch::PathUse::Checkout ? " checkout" : " workspace");
    }
    // As a folder alone, all but the home folder are within reach.
    EXPECT_EQ(folder_place_within(c.folder.string(), reach, home, true).has_value(), c.folder != home) << c.folder;
  }
}

// ---- Through the engine program ----

std::string refused(const std::string& text) { return "err: " + json::write(json::Value(text)); }

struct AgentBoundsRpc : ::testing::Test {
  apps::testing::RunningEngine e;
  stdfs::path home = e.home.home;
  stdfs::path project = home / "project";
  stdfs::path other = home / "other";
  stdfs::path worktree = home / "worktrees" / "project" / "swift-otter";

  void SetUp() override {
    for (const auto& d : {project, other, worktree, home / "outside"}) stdfs::create_directories(d);
    linked_worktree(project, worktree, "swift-otter");
    stdfs::create_directory_symlink(home / "outside", project / "away");
    e.start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(e.call("Mutate", space_json("s1", project)), R"({"ok":true})");
    ASSERT_EQ(e.call("Mutate", space_json("s2", other)), R"({"ok":true})");
    for (const auto& [id, sandbox] : std::vector<std::pair<std::string, std::string>>{
             {"agent", "workspace-write"}, {"reader", "read-only"}, {"wide", "danger-full-access"},
             {"peer", "workspace-write"}, {"narrow", "read-only"}})
      ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + id + R"(","spaceId":"s1","cwd":")" +
                                     project.string() + R"(","config":{"harness":"mock","sandbox":")" + sandbox +
                                     R"("}})"),
                R"({"ok":true})");
  }
  void TearDown() override {
    if (e.client) e.stop();
  }

  std::string space_json(const std::string& id, const stdfs::path& path) {
    return R"({"op":"createSpace","spaceId":")" + id + R"(","deviceId":")" + e.device + R"(","path":")" +
           path.string() + R"("})";
  }
  // The chats of the first list the window sees that holds all of `made`.
  std::set<std::string> chats_holding(const std::set<std::string>& made) {
    const auto id = e.next_id++;
    e.client->send(id, "WatchChats", "null");
    auto ids_of = [](const json::Value& item) {
      std::set<std::string> out;
      for (const auto& row : item.as_array()) out.insert(row.find("id")->as_string());
      return out;
    };
    auto item = e.client->item_where(id, [&](const json::Value& v) {
      return std::ranges::includes(ids_of(v), made);
    });
    return item.is_null() ? std::set<std::string>{} : ids_of(item);
  }
  // What of a chat shows the messages it was sent: its queue and, for
  // those already delivered (an idle chat takes a held message at once),
  // its transcript; as JSON text, once it holds every one of `texts` (or
  // after 20 s).
  std::string reached(const std::string& chat, const std::set<std::string>& texts) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string seen;
    for (;;) {
      seen.clear();
      for (std::string_view method : {"WatchQueue", "WatchDocMessages"}) {
        const auto id = e.next_id++;
        e.client->send(id, method, R"({"chatId":")" + chat + R"("})");
        seen += json::write(e.client->next_item(id));
      }
      const bool all = std::ranges::all_of(texts, [&](const std::string& t) { return seen.contains(t); });
      if (all || std::chrono::steady_clock::now() >= until) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(AgentBoundsRpc, AnAgentCreatesChatsOnlyWithinItsReach) {
  const std::string p = project.string();
  const std::string ww = R"("config":{"harness":"mock","sandbox":"workspace-write"})";
  struct Case {
    std::string members;  // after chatId, without the agent's origin
    std::string origin;   // the agentOrigin member's JSON, or "" for none
    std::string answer;
  };
  const std::string agent = R"({"chatId":"agent"})";
  const std::string ok = R"({"ok":true})";
  const std::string dev = R"("deviceId":")" + e.device + R"(",)";
  const std::vector<Case> cases = {
      {dev + R"("cwd":"/",)" + ww, agent, refused(api::folder_outside_text("/"))},
      {dev + R"("cwd":")" + p + R"(/src/../..",)" + ww, agent, refused(api::folder_outside_text(p + "/src/../.."))},
      {dev + R"("cwd":")" + p + R"(/away",)" + ww, agent, refused(api::folder_outside_text(p + "/away"))},
      {dev + R"("cwd":")" + home.string() + R"(",)" + ww, agent, refused(api::folder_outside_text(home.string()))},
      {R"("spaceId":"s1","cwd":"/tmp",)" + ww, agent, refused(api::folder_outside_text("/tmp"))},
      {dev + R"("cwd":"/",)" + ww, R"({"chatId":"agent","deviceId":")" + e.device + R"("})",
       refused(api::folder_outside_text("/"))},
      // A wider sandbox than the agent's, in the project itself.
      {dev + R"("cwd":")" + p + R"(","config":{"harness":"mock","sandbox":"danger-full-access"})", agent,
       refused(api::wider_child_text(SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite))},
      {dev + R"("cwd":")" + p + R"(")", R"({"chatId":"reader"})",
       refused(api::wider_child_text(SandboxMode::WorkspaceWrite, SandboxMode::ReadOnly))},
      // An agent whose chat this device does not have.
      {dev + R"("cwd":")" + p + R"(",)" + ww, R"({"chatId":"ghost"})", refused(api::unknown_agent_chat_text("ghost"))},
      // Within reach: the project, below it, its worktree, another project,
      // a scratch folder, the engine's own choice.
      {dev + R"("cwd":")" + p + R"(",)" + ww, agent, ok},
      {dev + R"("cwd":")" + p + R"(/src/new",)" + ww, agent, ok},
      {dev + R"("cwd":")" + worktree.string() + R"(",)" + ww, agent, ok},
      {dev + R"("cwd":")" + worktree.string() + R"(/lib",)" + ww, agent, ok},
      {dev + R"("cwd":")" + other.string() + R"(",)" + ww, agent, ok},
      {dev + R"("cwd":"~/.tessarin/scratch/helper-1",)" + ww, agent, ok},
      {dev + ww, agent, ok},
      {R"("spaceId":"s2",)" + ww, agent, ok},
      {dev + R"("cwd":")" + p + R"(","config":{"harness":"mock","sandbox":"read-only"})", agent, ok},
      {dev + R"("cwd":")" + p + R"(","config":{"harness":"mock","sandbox":"danger-full-access"})",
       R"({"chatId":"wide"})", ok},
      // Another device's agent that this registry does not know is not
      // believed: no bound can be judged for it.
      {dev + R"("cwd":"/",)" + ww, R"({"chatId":"ghost","deviceId":"dev-elsewhere"})",
       refused(api::unknown_agent_chat_text("ghost"))},
      // The window, and a bridge outside any chat, are not bounded.
      {dev + R"("cwd":"/","config":{"harness":"mock","sandbox":"danger-full-access"})", "", ok},
      {dev + R"("cwd":"/",)" + ww, R"({"chatId":null})", ok},
  };
  std::set<std::string> made;
  std::set<std::string> not_made;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "child-" + std::to_string(i);
    const std::string params = R"({"op":"createChat","chatId":")" + id + R"(",)" + c.members +
                               (c.origin.empty() ? "" : R"(,"agentOrigin":)" + c.origin) + "}";
    EXPECT_EQ(e.call("Mutate", params), c.answer) << params;
    (c.answer == ok ? made : not_made).insert(id);
  }
  // The list that holds every chat made holds none that was refused.
  const auto chats = chats_holding(made);
  for (const auto& id : made) EXPECT_TRUE(chats.contains(id)) << id;
  for (const auto& id : not_made) EXPECT_FALSE(chats.contains(id)) << id << " was made";
}

TEST_F(AgentBoundsRpc, AnAgentHandsNoWorkToAChatWithMoreAccess) {
  struct Case {
    std::string from;  // the agent's chat; "" for the window
    std::string to;
    std::string refusal;  // "" when accepted
  };
  const auto wider = [](std::string chat, SandboxMode target, SandboxMode own) {
    return api::wider_chat_text(chat, target, own);
  };
  const std::vector<Case> messages = {
      {"reader", "agent", wider("agent", SandboxMode::WorkspaceWrite, SandboxMode::ReadOnly)},
      {"agent", "wide", wider("wide", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite)},
      {"reader", "wide", wider("wide", SandboxMode::DangerFullAccess, SandboxMode::ReadOnly)},
      {"ghost", "peer", api::unknown_agent_chat_text("ghost")},
      {"agent", "nowhere", std::string(api::missing_chat_text)},
      {"reader", "narrow", ""},
      {"agent", "peer", ""},
      {"agent", "narrow", ""},
      {"wide", "agent", ""},
      {"", "wide", ""},
  };
  std::map<std::string, std::set<std::string>> accepted;
  std::map<std::string, std::set<std::string>> refusals;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& c = messages[i];
    // Texts that no other text contains.
    const std::string text = "note <" + std::to_string(i) + ">";
    const std::string origin = c.from.empty() ? "" : R"(,"agentOrigin":{"chatId":")" + c.from + R"("})";
    const std::string answer =
        e.call("QueueMessage", R"({"chatId":")" + c.to + R"(","text":")" + text + R"(","holdForTurnEnd":true)" + origin + "}");
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.starts_with(R"({"id":")")) << c.from << " -> " << c.to << ": " << answer;
      accepted[c.to].insert(text);
    } else {
      EXPECT_EQ(answer, refused(c.refusal)) << c.from << " -> " << c.to;
      refusals[c.to].insert(text);
    }
  }
  // What reached a chat holds every accepted message and no refused one.
  for (const auto& [chat, texts] : refusals) {
    if (chat == "nowhere") continue;
    const std::string seen = reached(chat, accepted[chat]);
    for (const auto& t : accepted[chat]) EXPECT_TRUE(seen.contains(t)) << chat << ": " << t << " in " << seen;
    for (const auto& t : texts) EXPECT_FALSE(seen.contains(t)) << chat << ": " << t << " in " << seen;
  }

  const std::vector<std::pair<Case, std::string>> commands = {
      {{"reader", "agent", wider("agent", SandboxMode::WorkspaceWrite, SandboxMode::ReadOnly)},
       R"({"kind":"interrupt"})"},
      {{"agent", "wide", wider("wide", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite)},
       R"({"kind":"steer","prompt":"go on","messageId":null})"},
      {{"reader", "agent", wider("agent", SandboxMode::WorkspaceWrite, SandboxMode::ReadOnly)},
       R"({"kind":"respondInput","requestId":"r1","answers":[]})"},
      // A run asking more access than the agent has, into a chat that has no more.
      {{"agent", "peer", wider("peer", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite)},
       R"({"kind":"run","messageId":"m1","request":{"prompt":"do it","cwd":")" + project.string() +
           R"(","sandbox":"danger-full-access","harness":"mock"}})"},
      {{"agent", "peer", ""}, R"({"kind":"interrupt"})"},
      {{"agent", "narrow", ""}, R"({"kind":"interrupt"})"},
      {{"", "wide", ""}, R"({"kind":"interrupt"})"},
  };
  for (const auto& [c, command] : commands) {
    const std::string origin = c.from.empty() ? "" : R"(,"agentOrigin":{"chatId":")" + c.from + R"("})";
    const std::string answer = e.call("QueueCommand", R"({"chatId":")" + c.to + R"(","command":)" + command + origin + "}");
    if (c.refusal.empty()) EXPECT_TRUE(answer.starts_with(R"({"commandId":")")) << c.from << " -> " << c.to << ": " << answer;
    else EXPECT_EQ(answer, refused(c.refusal)) << c.from << " -> " << c.to << " " << command;
  }
}

}  // namespace
}  // namespace tessarin::engine::workspace
