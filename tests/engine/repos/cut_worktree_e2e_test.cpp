// The engine program killed (SIGKILL) while `CreateWorktree` checks out a
// repository of 60,000 files: after the restart `ListRefs` offers no half
// worktree and the branch is gone, the folder and git's record of it too,
// and the same creation asked again gives a whole worktree.
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"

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

// The one folder git keeps for a linked worktree of `repo`; empty while
// there is none.
std::filesystem::path worktree_record(const std::filesystem::path& repo) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(repo / ".git" / "worktrees", ec), end; !ec && it != end;
       it.increment(ec))
    return it->path();
  return {};
}

TEST(CutWorktreeEngine, AKilledCreationLeavesNothingOfferedAndAnotherGoesThrough) {
  apps::testing::EngineHome home;
  const auto repo = large_repository(home.dir / "big");
  const auto worktrees = home.dir / "worktrees";
  auto env = home.env();
  env["TESSARIN_WORKTREES_DIR"] = worktrees.string();
  const std::string create = R"({"repoPath":)" + json::write(json::Value(repo.string())) + R"(,"branch":"main"})";

  {
    apps::testing::EngineProcess engine({}, env, home.dir.path());
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.out() << engine.err();
    client->send(10, "CreateWorktree", create);
    // Killed once git has registered the worktree and is writing its files.
    std::filesystem::path record, folder;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      record = worktree_record(repo);
      if (!record.empty()) {
        // "<worktree>/.git", once git has written it.
        const auto gitdir = test::read_file(record / "gitdir");
        if (!gitdir.empty()) folder = std::filesystem::path(gitdir.substr(0, gitdir.find('\n'))).parent_path();
        if (!folder.empty() && entries(folder) > 10) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
    ASSERT_FALSE(record.empty()) << "git never registered the worktree\n" << engine.err();
    // Cut part-way: git had not written the new worktree's index yet.
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(std::filesystem::exists(record / "index")) << "the checkout finished before the kill";
    EXPECT_LT(entries(folder), static_cast<std::size_t>(folders) + 1) << folder;
  }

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

}  // namespace
}  // namespace tessarin::engine::repos
