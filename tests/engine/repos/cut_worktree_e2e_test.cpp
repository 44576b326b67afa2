// The engine program killed (SIGKILL) while `CreateWorktree` checks out a
// repository of 60,000 files: after the restart `ListRefs` offers no half
// worktree and the branch is gone, the folder and git's record of it too,
// and the same creation asked again gives a whole worktree. The same holds
// when the creation was asked through a linked worktree, since deleted, or
// `ListRefs` through another one; a cut worktree the user finished and
// worked in, or one the user made at its folder, is kept with its files.
// The restart removes a cut creation by itself, with the index lock its
// killed checkout held, though no call reaches its repository.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/proc_table.hpp"

namespace tessarin::engine::repos {
namespace {

using namespace std::chrono_literals;
using test::git_ok;

constexpr int folders = 300;
constexpr int files_per_folder = 200;

std::string file_name(int folder, int file) { return fmt::format("d{:03}/f{:03}.txt", folder, file); }

// A repository on main whose one commit holds folders × files small files.
std::filesystem::path large_repository(const std::filesystem::path& at) {
  std::filesystem::create_directories(at);
  git_ok(at, {"init", "-q", "-b", "main"});
  for (int d = 0; d < folders; ++d) {
    std::filesystem::create_directories(at / fmt::format("d{:03}", d));
    for (int f = 0; f < files_per_folder; ++f) std::ofstream(at / file_name(d, f)) << d << ' ' << f << '\n';
  }
  git_ok(at, {"add", "-A"});
  git_ok(at, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "many files"});
  return at;
}

std::size_t entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The one folder git keeps for a linked worktree of `repo` that is not in
// `known`; empty while there is none.
std::filesystem::path worktree_record(const std::filesystem::path& repo, const std::set<std::filesystem::path>& known = {}) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(repo / ".git" / "worktrees", ec), end; !ec && it != end;
       it.increment(ec))
    if (!known.contains(it->path())) return it->path();
  return {};
}

std::set<std::filesystem::path> worktree_records(const std::filesystem::path& repo) {
  std::set<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(repo / ".git" / "worktrees", ec), end; !ec && it != end;
       it.increment(ec))
    out.insert(it->path());
  return out;
}

// The processes below `root` now: the engine's gits, and what they started.
std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto pid : test::proc_pids())
    if (auto stat = test::proc_stat(pid)) parent[pid] = stat->ppid;
  std::set<pid_t> below{root};
  std::vector<pid_t> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (below.contains(ppid) && below.insert(pid).second) {
        out.push_back(pid);
        grew = true;
      }
  }
  return out;
}

// Whether any of `pids` still runs (an ended one may wait as a zombie).
bool any_running(const std::vector<pid_t>& pids) {
  return std::any_of(pids.begin(), pids.end(), [](pid_t pid) {
    const auto stat = test::proc_stat(pid);
    return stat && stat->state != 'Z';
  });
}

std::string create_params(const std::filesystem::path& through) {
  return R"({"repoPath":)" + json::write(json::Value(through.string())) + R"(,"branch":"main"})";
}

std::string list_params(const std::filesystem::path& through) {
  return R"({"repoPath":)" + json::write(json::Value(through.string())) + "}";
}

// A creation asked through `through` and cut by killing the engine once git
// has registered the worktree and is writing its files: the new worktree's
// folder and git's record of it.
struct CutCreation {
  std::filesystem::path record;
  std::filesystem::path folder;
};

CutCreation cut_creation(const apps::testing::EngineHome& home, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& repo, const std::filesystem::path& through) {
  CutCreation cut;
  const auto known = worktree_records(repo);
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  EXPECT_TRUE(client) << engine.out() << engine.err();
  if (!client) return cut;
  client->send(10, "CreateWorktree", create_params(through));
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    cut.record = worktree_record(repo, known);
    if (!cut.record.empty()) {
      // "<worktree>/.git", once git has written it.
      const auto gitdir = test::read_file(cut.record / "gitdir");
      if (!gitdir.empty()) cut.folder = std::filesystem::path(gitdir.substr(0, gitdir.find('\n'))).parent_path();
      if (!cut.folder.empty() && entries(cut.folder) > 10) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  const auto gits = descendants_of(engine.pid());
  ::kill(engine.pid(), SIGKILL);
  engine.wait();
  EXPECT_FALSE(cut.record.empty()) << "git never registered the worktree\n" << engine.err();
  // The engine's gits die with it: what they wrote is all there is once
  // they have ended.
  const auto gone_by = std::chrono::steady_clock::now() + 60s;
  while (any_running(gits) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(any_running(gits)) << "a git outlived the killed engine";
  // Cut part-way: git had not written the new worktree's index yet.
  EXPECT_FALSE(std::filesystem::exists(cut.record / "index")) << "the checkout finished before the kill";
  EXPECT_LT(entries(cut.folder), static_cast<std::size_t>(folders) + 1) << cut.folder;
  return cut;
}

// One engine home with the large repository and its own worktrees folder.
struct CutWorktreeEngine : ::testing::Test {
  apps::testing::EngineHome home;
  const std::filesystem::path repo = large_repository(home.dir / "big");
  const std::filesystem::path worktrees = home.dir / "worktrees";
  std::map<std::string, std::string> env = with_worktrees(home.env(), worktrees);
  static std::map<std::string, std::string> with_worktrees(std::map<std::string, std::string> env,
                                                           const std::filesystem::path& folder) {
    env["TESSARIN_WORKTREES_DIR"] = folder.string();
    return env;
  }
};

TEST_F(CutWorktreeEngine, AKilledCreationLeavesNothingOfferedAndAnotherGoesThrough) {
  const auto create = create_params(repo);
  const auto cut = cut_creation(home, env, repo, repo);
  ASSERT_FALSE(cut.record.empty());

  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  const auto refs = client->call(20, "ListRefs", R"({"repoPath":)" + json::write(json::Value(repo.string())) + "}");
  EXPECT_EQ(refs.find("tessarin/"), std::string::npos) << refs;
  EXPECT_EQ(refs.find("worktreePath\":\""), std::string::npos) << refs;
  EXPECT_EQ(git_ok(repo, {"branch", "--list", "tessarin/*"}), "");
  EXPECT_TRUE(worktree_record(repo).empty());
  EXPECT_EQ(entries(worktrees / "big"), 0u);

  const auto made = json::parse(client->call(21, "CreateWorktree", create, 300s));
  ASSERT_TRUE(made && made->find("path")) << (made ? json::write(*made) : "unreadable") << engine.err();
  const std::filesystem::path path(made->find("path")->as_string());
  EXPECT_EQ(git_ok(path, {"status", "--porcelain"}), "");
  EXPECT_EQ(test::read_file(path / file_name(folders - 1, files_per_folder - 1)),
            fmt::format("{} {}\n", folders - 1, files_per_folder - 1));
  EXPECT_NE(client->call(22, "ListRefs", R"({"repoPath":)" + json::write(json::Value(repo.string())) + "}")
                .find(R"("worktreePath":)" + json::write(json::Value(path.string()))),
            std::string::npos);
  client->send(23, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

TEST_F(CutWorktreeEngine, ARestartRemovesACutCreationAndItsIndexLockThoughNoCallReachesItsRepository) {
  const auto cut = cut_creation(home, env, repo, repo);
  ASSERT_FALSE(cut.record.empty());
  // The killed checkout's git held the new worktree's index. Stopped as
  // git cleans up after itself, it took its lock away; the one a git killed
  // outright leaves (its guard killed with it, say) is the restart's to
  // remove.
  if (!std::filesystem::exists(cut.record / "index.lock")) test::write_file(cut.record / "index.lock", "");

  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  // The note goes once the creation's worktree, git's record and the branch
  // are gone.
  const auto notes = home.data / "worktree-creations";
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (entries(notes) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entries(notes), 0u) << engine.err();
  EXPECT_FALSE(std::filesystem::exists(cut.record / "index.lock"));
  EXPECT_TRUE(worktree_record(repo).empty());
  EXPECT_FALSE(std::filesystem::exists(cut.folder));
  EXPECT_EQ(git_ok(repo, {"branch", "--list", "tessarin/*"}), "");
  EXPECT_EQ(git_ok(repo, {"worktree", "list", "--porcelain"}).find("tessarin/"), std::string::npos);
  client->send(20, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

TEST_F(CutWorktreeEngine, ACutCreationIsFoundThroughAnyFolderAndWhatTheUserChangedIsKept) {
  // Other folders of the same repository; their files are not needed.
  const auto linked = home.dir / "linked";
  git_ok(repo, {"worktree", "add", "-q", "--no-checkout", "-b", "linked", "--", linked.string(), "main"});
  const auto gone = home.dir / "gone";
  const auto commit = [](const std::filesystem::path& at, std::vector<std::string> paths) {
    paths.insert(paths.begin(), "add");
    git_ok(at, paths);
    git_ok(at, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "mine"});
  };
  struct Case {
    std::string name;
    std::filesystem::path through;  // where the creation was asked
    std::function<void(const std::filesystem::path& folder)> since;
    std::filesystem::path asked;  // where ListRefs is asked
    bool kept;
  };
  const Case cases[] = {
      {"asked through a linked worktree", repo, [](const auto&) {}, linked, false},
      {"made through a worktree since deleted", gone,
       [&](const auto&) { git_ok(repo, {"worktree", "remove", "--force", "--", gone.string()}); }, repo, false},
      {"finished by the user, worked in and committed to", repo,
       [&](const std::filesystem::path& folder) {
         // The lock of the checkout the kill cut goes first, by hand.
         std::filesystem::remove(std::filesystem::path(git_ok(folder, {"rev-parse", "--absolute-git-dir"})) / "index.lock");
         git_ok(folder, {"reset", "-q", "--hard"});
         test::write_file(folder / "mine.txt", "untracked\n");
         test::write_file(folder / file_name(0, 0), "edited\n");
         test::write_file(folder / "new.txt", "committed\n");
         commit(folder, {"new.txt"});
       },
       repo, true},
      {"removed by the user, who made their own at the folder", repo,
       [&](const std::filesystem::path& folder) {
         git_ok(repo, {"worktree", "remove", "--force", "--force", "--", folder.string()});
         git_ok(repo, {"worktree", "add", "-q", "--no-checkout", "-b", "mine", "--", folder.string(), "main"});
         test::write_file(folder / "mine.txt", "untracked\n");
       },
       repo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)test::run_git_sync(repo, {"worktree", "add", "-q", "--no-checkout", "--detach", "--", gone.string(), "main"});
    const auto cut = cut_creation(home, env, repo, c.through);
    ASSERT_FALSE(cut.folder.empty());
    c.since(cut.folder);
    const auto user_files = c.kept ? test::read_file(cut.folder / "mine.txt") : std::string();

    apps::testing::EngineProcess engine({}, env, home.dir.path());
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.out() << engine.err();
    const auto refs = client->call(20, "ListRefs", list_params(c.asked));
    EXPECT_EQ(entries(home.data / "worktree-creations"), 0u);
    if (c.kept) {
      EXPECT_NE(refs.find(R"("worktreePath":)" + json::write(json::Value(cut.folder.string()))), std::string::npos)
          << refs;
      EXPECT_EQ(test::read_file(cut.folder / "mine.txt"), user_files);
      if (c.name.starts_with("finished")) {
        EXPECT_EQ(test::read_file(cut.folder / file_name(0, 0)), "edited\n");
        EXPECT_EQ(test::read_file(cut.folder / "new.txt"), "committed\n");
      }
    } else {
      EXPECT_EQ(refs.find("tessarin/"), std::string::npos) << refs;
      EXPECT_FALSE(std::filesystem::exists(cut.folder));
      EXPECT_EQ(git_ok(repo, {"branch", "--list", "tessarin/*"}), "");
    }
    client->send(21, "StopEngine", "null");
    EXPECT_TRUE(engine.wait_for(60s));

    // Left as it was before the case.
    (void)test::run_git_sync(repo, {"worktree", "remove", "--force", "--force", "--", cut.folder.string()});
    std::filesystem::remove_all(cut.folder);
    (void)test::run_git_sync(repo, {"worktree", "prune"});
    std::istringstream branches(git_ok(repo, {"branch", "--format=%(refname:short)", "--list", "tessarin/*", "mine"}));
    for (std::string branch; std::getline(branches, branch);) (void)test::run_git_sync(repo, {"branch", "-D", branch});
  }
}

}  // namespace
}  // namespace tessarin::engine::repos
