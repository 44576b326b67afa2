// The repository arms through the method table: each answers with its
// reply's JSON, bad params never reach git, and the project arms resolve
// their space (missing, another device's, this device's).
#include "engine/repos/repo_methods.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "api/methods/method_catalog.hpp"
#include "base/json/text.hpp"
#include "engine/git/checkout_place.hpp"
#include "repos_support.hpp"
#include "support/alternating_file.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::git_ok;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

// Runs calls through a real method table whose spaces and chats come from plain maps. The lookups
// read the maps at call time, so a test can add rows after SetUp.
struct RepoMethods : RepoTest {
  TempDir dir;
  // Shared with the table. Tests take device_id from it to make rows that count as this device's
  // own.
  std::shared_ptr<RepoContext> context{testing::make_context(dir.path())};
  std::map<std::string, registry::Space, std::less<>> spaces;
  std::map<std::string, registry::Chat, std::less<>> chats;
  // Raised by the services' `fetched` callback, so a test can tell whether a fetch was announced.
  int fetched = 0;
  std::shared_ptr<const dispatch::MethodTable> table;

  // The lambdas below hold `this`: the table must not be called once the fixture is gone.
  void SetUp() override {
    RepoServices services;
    services.context = context;
    services.fetched = [this] { ++fetched; };
    services.find_space = [this](std::string_view id) -> std::optional<registry::Space> {
      auto it = spaces.find(id);
      if (it == spaces.end()) return std::nullopt;
      // A copy is handed out, so nothing the arm does to it changes the map.
      return it->second;
    };
    services.find_chat = [this](std::string_view id) -> std::optional<registry::Chat> {
      auto it = chats.find(id);
      if (it == chats.end()) return std::nullopt;
      return it->second;
    };
    // The store starts from an empty map, so an action exists only after a test upserts it.
    services.project_actions = std::make_shared<ProjectActionsStore>(dir / "profile" / "project-actions.json",
                                                                      std::map<std::string, api::StoredProjectActions>{});
    // Registration has to come before freeze(), which consumes the builder and leaves a table that
    // is only read.
    dispatch::MethodTableBuilder builder;
    ASSERT_TRUE(register_repo_methods(builder, std::move(services)));
    table = std::move(builder).freeze();
  }

  // The reply's JSON text, or "error: " and the RPC error's text; `found`,
  // what the door read of the call's folders.
  std::string call(api::Method method, std::string_view params, api::DoorFindings found = {}) {
    // Each way to fail gets its own text: "no arm" for an unregistered method, "task: " when the
    // task itself breaks, "error: " when the method answers with an error. One string comparison
    // then tells which layer replied.
    const auto* arm = table->arm(method);
    if (!arm) return "no arm";
    auto envelope = api::params_envelope(json::parse(params).value());
    envelope.found = std::move(found);
    // Two results are nested here. The outer one says whether the task ran to its end, the inner
    // one is what the method answered.
    auto outer = run(arm->run(std::move(envelope)));
    if (!outer) return "task: " + outer.error().message();
    const auto& result = *outer;
    if (!result) return "error: " + result.error().text();
    // std::get throws if the reply is of another kind than a JSON value, so such a reply fails the
    // test.
    return json::write(std::get<json::Value>(*result));
  }

  void add_space(std::string id, std::string device, std::filesystem::path path) {
    registry::Space space;
    // The id is copied here and moved only as the map's key below, so the key and the row's own id
    // agree. A second row with the same id would be ignored, since emplace keeps the first.
    space.id = id;
    space.device_id = std::move(device);
    space.path = path.string();
    spaces.emplace(std::move(id), std::move(space));
  }
  void add_chat(std::string id, std::string device, std::optional<std::string> space_id,
                std::optional<std::string> cwd) {
    // Both optionals may be empty. A chat without `cwd` stands for one that has no checkout.
    registry::Chat chat;
    chat.id = id;
    chat.device_id = std::move(device);
    chat.space_id = std::move(space_id);
    chat.cwd = std::move(cwd);
    chats.emplace(std::move(id), std::move(chat));
  }
};

TEST_F(RepoMethods, RepositoryArmsAnswerAndBadParamsStopEarly) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  // Already a quoted and escaped JSON string, so it is spliced into params and expected replies
  // without quotes around it.
  auto path = json::write(repo.root().string());
  EXPECT_EQ(call(api::Method::ListRepos, "null"), "[]");
  EXPECT_EQ(call(api::Method::AddRepo, R"({"path":)" + path + "}"),
            R"({"path":)" + path + R"(,"name":"proj","defaultBranch":"main"})");
  // AddRepo runs again inside the expectation. The repository is listed already and a repeat adds
  // no second entry, so the order in which the two arguments are evaluated does not matter.
  EXPECT_EQ(call(api::Method::ListRepos, "{}"), "[" + call(api::Method::AddRepo, R"({"path":)" + path + "}") + "]");
  EXPECT_EQ(call(api::Method::ListBranches, R"({"repo":)" + path + "}"), R"(["main"])");
  // Params may also come as an array, with the fields by position.
  EXPECT_EQ(call(api::Method::ListRefs, "[" + path + "]"), R"([{"name":"main","current":true}])");
  EXPECT_EQ(call(api::Method::SwitchRef, R"({"repoPath":)" + path + R"(,"refName":"main"})"), R"({"branch":"main"})");
  // SwitchRef knows the folder only as `repoPath`, while DeleteWorktree, tested below, takes
  // `repo` as well.
  EXPECT_EQ(call(api::Method::SwitchRef, R"({"repo":)" + path + R"(,"refName":"main"})"),
            "error: bad params: missing field `repoPath`");
  auto history = call(api::Method::ListGitHistory, R"({"cwd":)" + path + R"(,"limit":1})");
  // Only the start is compared, because what follows depends on the commit's hash.
  EXPECT_TRUE(history.starts_with(R"({"commits":[{"sha":")")) << history;
  EXPECT_EQ(call(api::Method::SearchGitHistory, R"({"query":"x"})"), "error: bad params: missing field `cwd`");
  EXPECT_EQ(call(api::Method::CreateRepo, R"({"name":"  "})"), "error: Invalid repository name");
  // With an "ext::" URL git would run the command it names, so the expected answer is the refusal
  // of the URL and not an error that git reports.
  EXPECT_EQ(call(api::Method::CloneRepo, R"({"url":"ext::sh -c id"})"),
            "error: Unsupported repository URL: ext::sh -c id");
  auto view = call(api::Method::GetWorktreeSettings, "null");
  EXPECT_TRUE(view.starts_with(R"({"settings":{"useCustomDirectory":false,"customDirectory":null},)")) << view;
  // Switching the custom folder on without naming one is refused.
  EXPECT_EQ(call(api::Method::SetWorktreeSettings, R"({"useCustomDirectory":true})"),
            "error: Choose a worktree folder");
  // None of the calls so far may count as a fetch. Then the one that succeeds raises the counter
  // to 1, and the one on a folder that is no repository leaves it there.
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(call(api::Method::FetchAll, R"({"repoPath":)" + path + "}"), R"({"ok":true})");
  EXPECT_EQ(fetched, 1);
  EXPECT_TRUE(call(api::Method::FetchAll, R"({"repoPath":)" + json::write(dir.path().string()) + "}").starts_with("error: git: "));
  EXPECT_EQ(fetched, 1);
}

TEST_F(RepoMethods, ProjectArmsResolveTheirSpace) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  // Both spaces point at the same folder, so the device id alone decides between an answer and a
  // refusal.
  add_space("here", context->device_id, repo.root());
  add_space("there", "other-device", repo.root());
  EXPECT_EQ(call(api::Method::ListProjectActions, R"({"spaceId":"nope"})"), "error: Project space not found");
  EXPECT_EQ(call(api::Method::ListProjectActions, R"({"spaceId":"there"})"),
            "error: Project space belongs to another device");
  EXPECT_EQ(call(api::Method::ListProjectActions, R"({"spaceId":"here"})"),
            R"({"spaceId":"here","actions":[],"importableActions":[],"projectFileIssue":null})");
  // The action is sent without an id and without `runOnWorktreeCreate`. The reply shows what is
  // filled in: the id "dev" from the name "Dev", and false for the flag.
  EXPECT_EQ(call(api::Method::UpsertProjectAction,
                 R"({"spaceId":"here","action":{"name":"Dev","command":"npm run dev","icon":"play"}})"),
            R"({"spaceId":"here","actions":[{"id":"dev","name":"Dev","command":"npm run dev","icon":"play",)"
            R"("runOnWorktreeCreate":false}],"importableActions":[],"projectFileIssue":null})");
  EXPECT_EQ(call(api::Method::DeleteProjectAction, R"({"spaceId":"here","actionId":"dev"})"),
            R"({"spaceId":"here","actions":[],"importableActions":[],"projectFileIssue":null})");

  // CreateWorktree checks that the space is the repository's.
  GitRepo other("other");
  // With this commit the other repository has a "main" too, so the mismatch with the space is the
  // one thing wrong in the call.
  other.commit("b.txt", "b\n");
  auto other_path = json::write(other.root().string());
  EXPECT_EQ(call(api::Method::CreateWorktree, R"({"repoPath":)" + other_path + R"(,"branch":"main","spaceId":"here"})"),
            "error: Worktree repository does not match project space");
  auto made = call(api::Method::CreateWorktree,
                   R"({"repoPath":)" + json::write(repo.root().string()) + R"(,"branch":"main","spaceId":"here"})");
  // "main" is only where the worktree starts from. The reply names a new branch under "tessarin/".
  EXPECT_TRUE(made.find(R"("branch":"tessarin/)") != std::string::npos) << made;
  // The space has no setup action, so both fields are left out of the reply, not sent as null.
  EXPECT_EQ(made.find("setupAction"), std::string::npos);
  EXPECT_EQ(made.find("setupError"), std::string::npos);

  // DeleteWorktree removes it and the engine's branch.
  auto reply = json::parse(made).value();
  // Folder and branch are named by the engine, so the test has to take them from the reply.
  auto wt_path = reply.as_object().find("path")->as_string();
  auto branch = reply.as_object().find("branch")->as_string();
  ASSERT_TRUE(std::filesystem::exists(wt_path));
  // This call uses the field names `repo` and `path`, the last one below `repoPath` and
  // `worktreePath`; the arm accepts both pairs.
  EXPECT_EQ(call(api::Method::DeleteWorktree,
                 R"({"repo":)" + json::write(repo.root().string()) + R"(,"path":)" + json::write(wt_path) + "}"),
            R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(wt_path));
  // `git branch --list` prints nothing for a name that does not exist.
  EXPECT_EQ(repo.git({"branch", "--list", branch}), "");
  EXPECT_EQ(call(api::Method::DeleteWorktree,
                 R"({"repoPath":)" + json::write(repo.root().string()) + R"(,"worktreePath":"/nowhere"})"),
            "error: Worktree folder not found");
}

// Two repositories with a branch of the same name, each holding a commit
// of its own: removing a folder that is no worktree of the named repository
// (another repository's worktree, the main folder, a missing folder) is
// refused and no branch of either is touched.
TEST_F(RepoMethods, DeleteWorktreeRemovesOnlyTheRepositorysOwnWorktreeAndBranch) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  GitRepo other("other");
  other.commit("b.txt", "b\n");
  // proj's branch is not checked out anywhere, so git would let it go.
  const std::string shared = "tessarin/shared";
  repo.git({"checkout", "-q", "-b", shared});
  // This commit sets the branch's tip apart from main and from the branch of the same name in the
  // other repository, so a mix-up between them is visible.
  repo.commit("c.txt", "c\n", "only on proj's branch");
  repo.git({"checkout", "-q", "main"});
  // The tips read by repo.git carry no line end, while the `tip` helper below returns git's raw
  // output. That is why the comparisons add "\n".
  const auto own_tip = repo.git({"rev-parse", shared});
  const auto own = repo.parent() / "own-wt";
  const auto plain = repo.parent() / "plain-wt";
  const auto foreign = other.parent() / "foreign-wt";
  // One worktree sits on a branch with the engine's prefix and the next on a user's branch, to
  // show which of the two branches goes with its folder.
  repo.git({"worktree", "add", "-q", "-b", "tessarin/own", own.string()});
  repo.git({"worktree", "add", "-q", "-b", "feature", plain.string()});
  // The trap of this test: the worktree belongs to the other repository, but its branch name
  // exists in proj as well. Code that took the name from this folder and deleted it in proj would
  // lose proj's commit.
  other.git({"worktree", "add", "-q", "-b", shared, foreign.string()});
  git_ok(foreign, {"commit", "-q", "--allow-empty", "-m", "only on other's branch"});
  const auto foreign_tip = other.git({"rev-parse", shared});

  // The named repository is proj in each call; only the folder changes.
  auto remove = [&](const std::filesystem::path& folder) {
    return call(api::Method::DeleteWorktree, R"({"repoPath":)" + json::write(repo.root().string()) +
                                                 R"(,"worktreePath":)" + json::write(folder.string()) + "}");
  };
  auto tip = [](const GitRepo& r, const std::string& branch) {
    // With `--verify -q` git prints nothing for a missing branch, so an empty string means that it
    // is gone.
    return ::tessarin::test::run_git_sync(r.root(), {"rev-parse", "--verify", "-q", branch}).out;
  };
  // `present` says whether the folder has to exist after the refusal. It is false only for the
  // folder that was missing from the start.
  const struct {
    std::string name;
    std::filesystem::path folder;
    std::string reply;
    bool present;
  } refused[] = {
      {"another repository's worktree", foreign, "error: Folder is not a worktree of this repository", true},
      {"the repository's main folder", repo.root(), "error: Folder is not a worktree of this repository", true},
      {"a folder that is no checkout", dir.path(), "error: Folder is not a worktree of this repository", true},
      {"a missing folder", repo.parent() / "gone", "error: Worktree folder not found", false},
  };
  // Tips and folders are compared after each refusal, so damage is reported under the row that did
  // it.
  for (const auto& c : refused) {
    EXPECT_EQ(remove(c.folder), c.reply) << c.name;
    EXPECT_EQ(tip(repo, shared), own_tip + "\n") << c.name;
    EXPECT_EQ(tip(other, shared), foreign_tip + "\n") << c.name;
    EXPECT_EQ(std::filesystem::exists(c.folder), c.present) << c.name;
    EXPECT_TRUE(std::filesystem::exists(own / "a.txt")) << c.name;
    EXPECT_TRUE(std::filesystem::exists(foreign / "b.txt")) << c.name;
  }

  // The repository's own worktrees go; only the engine's branch with them.
  EXPECT_EQ(remove(plain), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_NE(tip(repo, "feature"), "");
  EXPECT_EQ(remove(own), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_EQ(tip(repo, "tessarin/own"), "");
  // This branch has the engine's prefix too, but it was not the branch of a removed worktree. The
  // prefix alone must not be enough to delete it.
  EXPECT_EQ(tip(repo, shared), own_tip + "\n");
  // Git keeps a record of each worktree apart from its folder. If only the folders had been
  // deleted, the paths would still be listed here.
  const auto listed = repo.git({"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find(own.string()), std::string::npos) << listed;
  EXPECT_EQ(listed.find(plain.string()), std::string::npos) << listed;
  EXPECT_EQ(tip(other, shared), foreign_tip + "\n");
  EXPECT_TRUE(std::filesystem::exists(foreign / "b.txt"));

  // A worktree folder deleted by hand is forgotten by git; nothing was
  // removed, so that is reported and its branch is kept.
  const auto lost = repo.parent() / "lost-wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/lost", lost.string()});
  // This deletes the folder but not git's record of it, which is still there when the call starts.
  std::filesystem::remove_all(lost);
  EXPECT_EQ(remove(lost), "error: Worktree folder not found");
  // The reply is an error, and still the call has an effect: the stale record is gone.
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(lost.string()), std::string::npos);
  EXPECT_NE(tip(repo, "tessarin/lost"), "");
}

// A worktree git refuses to remove (one the user locked, one whose `.git`
// file is gone) is kept with its uncommitted work, and the answer is git's
// reason; no branch goes. Unlocked, it is removed as any other.
TEST_F(RepoMethods, DeleteWorktreeKeepsWhatGitRefusesToRemoveAndAnswersGitsReason) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  auto remove = [&](const std::filesystem::path& folder) {
    return call(api::Method::DeleteWorktree, R"({"repoPath":)" + json::write(repo.root().string()) +
                                                 R"(,"worktreePath":)" + json::write(folder.string()) + "}");
  };
  const auto locked = repo.parent() / "locked-wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/locked", locked.string(), "main"});
  ::tessarin::test::write_file(locked / "uncommitted.txt", "work in progress\n");
  // The reason given here is repeated in git's refusal, which lets the test see that git's own
  // words reach the caller.
  repo.git({"worktree", "lock", "--reason", "kept on purpose", locked.string()});
  const auto unlinked = repo.parent() / "unlinked-wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/unlinked", unlinked.string(), "main"});
  ::tessarin::test::write_file(unlinked / "uncommitted.txt", "more work\n");
  // Without this file the folder no longer links back to its repository, although the repository
  // still has a record of it. Git's validation before a removal fails on that.
  std::filesystem::remove(unlinked / ".git");

  // `reason` is only a part of the reply, searched for after the fixed start is checked.
  const struct {
    std::string name;
    std::filesystem::path folder;
    std::string reason;
  } refused[] = {
      {"a locked worktree", locked, "cannot remove a locked working tree, lock reason: kept on purpose"},
      {"a worktree without its .git file", unlinked, "validation failed, cannot remove working tree"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto reply = remove(c.folder);
    EXPECT_TRUE(reply.starts_with("error: Worktree could not be removed: git: ")) << reply;
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
    // One file git does not track and one it checked out: if either is missing, the removal had
    // begun before it was refused.
    EXPECT_TRUE(std::filesystem::exists(c.folder / "uncommitted.txt"));
    EXPECT_TRUE(std::filesystem::exists(c.folder / "a.txt"));
  }
  const auto listed = repo.git({"worktree", "list", "--porcelain"});
  // Git lists the resolved path, which differs from `locked` if the temporary folder is reached
  // through a link. The line break at the end keeps a longer path from matching.
  EXPECT_NE(listed.find("worktree " + std::filesystem::canonical(locked).string() + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("locked kept on purpose"), std::string::npos) << listed;
  EXPECT_NE(repo.git({"branch", "--list", "tessarin/locked"}), "");
  EXPECT_NE(repo.git({"branch", "--list", "tessarin/unlinked"}), "");

  repo.git({"worktree", "unlock", locked.string()});
  // uncommitted.txt is still in the folder, and now the removal succeeds. It was the lock that
  // protected the work, not the fact that it was uncommitted.
  EXPECT_EQ(remove(locked), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(locked));
  EXPECT_EQ(repo.git({"branch", "--list", "tessarin/locked"}), "");
}

// Every check of the action and its folder is made; the terminal itself
// cannot be opened on this engine.
TEST_F(RepoMethods, RunProjectActionChecksTheChatsCheckoutAndTheAction) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  const auto worktree = repo.parent() / "wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/x", worktree.string()});
  // An existing folder that is no checkout, so the row that uses it cannot pass on existence
  // alone.
  std::filesystem::create_directories(dir / "stray");
  const auto& here = context->device_id;
  add_space("here", here, repo.root());
  add_space("there", "other-device", repo.root());
  // c-ok is right in each respect and the chats after it differ from it in one point: device,
  // space, a missing `cwd` or a `cwd` that is no checkout. Each refusal then has a single cause.
  add_chat("c-ok", here, "here", worktree.string());
  add_chat("c-far", "other-device", "here", worktree.string());
  add_chat("c-elsewhere", here, "there", worktree.string());
  add_chat("c-no-checkout", here, "here", std::nullopt);
  add_chat("c-stray", here, "here", (dir / "stray").string());
  // The action has to exist before the table runs, or the rows meant to get past the lookup would
  // end in "Project action not found". A reply that starts with "{" is a success, since failures
  // start with a word.
  ASSERT_EQ(call(api::Method::UpsertProjectAction,
                 R"({"spaceId":"here","action":{"name":"Dev","command":"npm run dev","icon":"play"}})")
                .substr(0, 1),
            "{");

  // The ids are put between quotes without escaping, so they must not hold quotes or backslashes.
  auto run_action = [&](std::string_view space, std::string_view chat, std::string_view action) {
    return call(api::Method::RunProjectAction, R"({"spaceId":")" + std::string(space) + R"(","chatId":")" +
                                                   std::string(chat) + R"(","actionId":")" + std::string(action) +
                                                   R"(","cols":120,"rows":30})");
  };
  // Up to the row with the missing action, each row passes the checks of the rows above it and
  // fails at the next one. The terminal error comes last, so here it is the sign that all the
  // checks were passed.
  const struct {
    std::string_view space, chat, action, reply;
  } cases[] = {
      {"nope", "c-ok", "dev", "error: Project space not found"},
      {"there", "c-ok", "dev", "error: Project space belongs to another device"},
      {"here", "c-none", "dev", "error: Project chat not found"},
      {"here", "c-far", "dev", "error: Project chat belongs to another device"},
      {"here", "c-elsewhere", "dev", "error: Project chat belongs to another space"},
      {"here", "c-no-checkout", "dev", "error: Project chat has no checkout"},
      {"here", "c-stray", "dev", "error: Project chat checkout is unavailable"},
      {"here", "c-ok", "build", "error: Project action not found"},
      {"here", "c-ok", "dev", "error: Terminals are not available on this device"},
      // The space's canvas chat runs in the space's folder, with no chat row.
      {"here", "space-canvas:here", "dev", "error: Terminals are not available on this device"},
      {"here", "space-canvas:", "dev", "error: Project chat not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_action(c.space, c.chat, c.action), c.reply) << c.chat;
  // As an array the params need all five values, `cols` and `rows` included. Three are refused
  // before any space is looked up.
  EXPECT_EQ(call(api::Method::RunProjectAction, R"(["here","c-ok","dev"])"),
            "error: bad params: invalid length 3, expected struct RunProjectActionParams with 5 elements");
}

TEST_F(RepoMethods, CreateWorktreeReportsThatTheSetupActionCannotStart) {
  GitRepo repo("proj");
  repo.commit("a.txt", "a\n");
  add_space("here", context->device_id, repo.root());
  // The flag makes this action the one to run in a new worktree; without it CreateWorktree would
  // have nothing to start.
  ASSERT_EQ(call(api::Method::UpsertProjectAction,
                 R"({"spaceId":"here","action":{"name":"Install","command":"npm ci","icon":"play",)"
                 R"("runOnWorktreeCreate":true}})")
                .substr(0, 1),
            "{");
  auto made = call(api::Method::CreateWorktree,
                   R"({"repoPath":)" + json::write(repo.root().string()) + R"(,"branch":"main","spaceId":"here"})");
  // The worktree is still made: the failure travels in a field of a normal reply, not as an RPC
  // error. `setupAction` is left out, because nothing was started.
  EXPECT_NE(made.find(R"("setupError":"Terminals are not available on this device")"), std::string::npos) << made;
  EXPECT_EQ(made.find("setupAction"), std::string::npos) << made;
}

// A linked worktree whose `commondir` an agent rewrites every millisecond,
// once the door judged it, between its project's git folder and that of
// another repository (a clone whose `feat` names another commit, with
// branches of its own): the branch list, the refs list, and the history
// with its labels and HEAD show only the project's refs.
TEST_F(RepoMethods, ALinkedWorktreesRefsAreReadThroughTheCommonFolderJudgedWhateverItsCommondirSays) {
  GitRepo project("project");
  project.commit("a.txt", "a\n");
  // Together with feat_commit this tells the repositories apart: "feat" is at feat_commit in the
  // project and at main_commit in the clone.
  const auto main_commit = project.git({"rev-parse", "HEAD"});
  const auto worktree = project.parent() / "wt";
  project.git({"worktree", "add", "-q", "-b", "feat", worktree.string()});
  git_ok(worktree, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "--allow-empty", "-m", "feat"});
  const auto feat_commit = git_ok(worktree, {"rev-parse", "HEAD"});
  const auto other = project.parent() / "other";
  // Cloning also gives the other repository "origin/" refs, which the project does not have.
  git_ok(project.parent(), {"clone", "-q", project.root().string(), other.string()});
  git_ok(other, {"branch", "feat", main_commit});
  git_ok(other, {"branch", "other-only"});
  const auto commondir = project.root() / ".git" / "worktrees" / "wt" / "commondir";
  // The path is relative to the folder that holds the file, so "../.." leads from
  // .git/worktrees/wt to .git. The text is pinned because the loop below writes it back as the
  // honest one of its two values.
  ASSERT_EQ(test::read_file(commondir), "../..\n");
  api::DoorFindings door;
  // This has to happen before the file starts to change, so that the findings hold the project's
  // own git folder.
  auto judged = run(git::checkout_place(worktree, rt::system_clock(), context->env));
  ASSERT_TRUE(judged && judged->git_dir);
  // The findings are filed under the same path text that the params send.
  door.places.push_back(api::NamedPlace{worktree.string(), std::move(*judged)});

  const auto at = json::write(worktree.string());
  // The three methods name the folder by different fields: `repo`, `repoPath` and `cwd`.
  const std::pair<api::Method, std::string> reads[] = {
      {api::Method::ListBranches, R"({"repo":)" + at + "}"},
      {api::Method::ListRefs, R"({"repoPath":)" + at + "}"},
      {api::Method::ListGitHistory, R"({"cwd":)" + at + R"(,"limit":10})"},
  };
  for (const auto& [method, params] : reads) {
    // Bad answers are counted and the first is kept, so a failure shows how often it happened and
    // what one looked like.
    int leaked = 0, own = 0;
    std::string shown;
    {
      // The inner block limits the rewriting to the calls of one method; it is over before the
      // counts are compared.
      const test::AlternatingFile swapped(commondir, (other / ".git").string() + "\n", "../..\n",
                                          std::chrono::microseconds(1000));
      for (int i = 0; i < 30; ++i) {
        const auto answer = call(method, params, door);
        // Any of three signs gives the clone away: its extra branch, a remote ref, or main's
        // commit without feat's. The last is for the history, which would begin at the clone's
        // "feat" and list main_commit alone, while the project's lists both. Branch names carry no
        // hash, so the lists rely on the first two.
        const bool foreign = answer.find("other-only") != answer.npos || answer.find("origin/") != answer.npos ||
                             (answer.find(main_commit) != answer.npos && answer.find(feat_commit) == answer.npos);
        if (foreign && shown.empty()) shown = answer;
        leaked += foreign;
        own += answer.find("feat") != answer.npos;
      }
    }
    EXPECT_EQ(leaked, 0) << api::method_name(method) << " showed the other repository: " << shown;
    // "feat" exists in both repositories, so this says nothing about which one was read. It makes
    // sure that the calls gave real answers, since errors would also leave `leaked` at 0.
    EXPECT_EQ(own, 30) << api::method_name(method);
  }
}

}  // namespace
}  // namespace tessarin::engine::repos
