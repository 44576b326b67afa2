// The copy of the index a diff or status of the engine's reads is kept for
// its checkout and refreshed as git refreshes the real one: a tree whose
// files were rewritten with their own bytes is hashed by one diff, and the
// next diff or status writes nothing again; the user's index is never
// written. The copy
// follows the real index as the user's git changes it, and diffs of one
// checkout at once each read a whole copy.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env/data_folder.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/private_index.hpp"
#include "git_support.hpp"

namespace tessarin::engine::git {
namespace {

using testing::GitRepo;
using testing::RepoTest;

using KeptIndexes = RepoTest;

GitOptions query() { return query_options(rt::system_clock(), env::Environment::from_process()); }

std::string file_name(int n) { return "f" + std::to_string(n) + ".txt"; }

// The copies kept by this process, whatever checkout they are of, but for
// those in `other` (another test's).
std::vector<std::filesystem::path> kept_copies(const std::vector<std::filesystem::path>& other = {}) {
  std::vector<std::filesystem::path> out;
  auto data = env::data_dir_from(env::Environment::from_process());
  if (!data) return out;
  std::error_code ec;
  const auto prefix = "diff-indexes-" + std::to_string(::getpid()) + "-";
  for (const auto& folder : std::filesystem::directory_iterator(*data / "tmp", ec)) {
    if (!folder.path().filename().native().starts_with(prefix)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path(), ec))
      if (entry.is_regular_file() && std::find(other.begin(), other.end(), entry.path()) == other.end())
        out.push_back(entry.path());
  }
  return out;
}

struct Written {
  ino_t ino = 0;
  struct timespec mtime {};
  bool operator==(const Written& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Written written(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return Written{st.st_ino, st.st_mtim};
}

TEST_F(KeptIndexes, FilesRewrittenWithTheirBytesAreHashedByOneDiffAndTheUsersIndexIsLeftAlone) {
  const auto others = kept_copies();
  GitRepo repo;
  for (int n = 0; n < 30; ++n) testing::write_file(repo.root() / file_name(n), std::to_string(n) + "\n");
  test::commit_all(repo.root(), "files");
  const auto index = repo.root() / ".git" / "index";
  const auto users = written(index);
  // As a formatter or a build does: the same bytes, written anew (at a
  // time git tells from the one it noted; git counts whole seconds).
  for (int n = 0; n < 30; ++n) {
    const auto file = repo.root() / file_name(n);
    testing::write_file(file, std::to_string(n) + "\n");
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::minutes(2));
  }
  EXPECT_EQ(run(git(repo.root(), git_args("diff", "--name-only"), query())), "");
  const auto copies = kept_copies(others);
  ASSERT_EQ(copies.size(), 1u);
  // The first diff wrote back what it hashed, into the copy alone.
  EXPECT_NE(test::read_file(copies.front()), test::read_file(index));
  const auto refreshed = written(copies.front());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run(git(repo.root(), git_args("diff", "--name-only"), query())), "");
    EXPECT_EQ(run(git(repo.root(), git_args("status", "--porcelain"), query())), "");
    EXPECT_EQ(kept_copies(others), copies);
    EXPECT_TRUE(written(copies.front()) == refreshed) << "a later diff refreshed the copy again";
  }
  EXPECT_TRUE(written(index) == users) << "a diff wrote the user's index";
  EXPECT_FALSE(std::filesystem::exists(index.native() + ".lock"));
}

// Each step of the user's git, then the engine's diffs beside git's own
// answer: never a copy older than the index.
TEST_F(KeptIndexes, EachDiffReadsTheIndexAsTheUsersGitLeftIt) {
  GitRepo repo;
  for (int n = 0; n < 5; ++n) testing::write_file(repo.root() / file_name(n), std::to_string(n) + "\n");
  test::commit_all(repo.root(), "files");
  struct Step {
    std::string what;
    std::vector<std::vector<std::string>> users_git;
    std::string worktree;  // `git diff --name-only`
    std::string staged;    // `git diff --cached --name-only`
  };
  const std::vector<Step> steps = {
      {"a file changed", {}, "f1.txt", ""},
      {"added", {{"add", "f1.txt"}}, "", "f1.txt"},
      {"another added, its bytes kept", {{"add", "f2.txt"}}, "", "f1.txt"},
      {"unstaged again", {{"reset", "-q"}}, "f1.txt", ""},
      {"removed from the index", {{"rm", "-q", "--cached", "f3.txt"}}, "f1.txt", "f3.txt"},
      {"committed", {{"add", "-A"}, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "two"}}, "", ""},
  };
  testing::write_file(repo.root() / "f1.txt", "changed\n");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& args : step.users_git) testing::git_ok(repo.root(), args);
    if (step.what == "another added, its bytes kept") testing::write_file(repo.root() / "f2.txt", "2\n");
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(run(git(repo.root(), git_args("diff", "--name-only"), query())), step.worktree);
      EXPECT_EQ(run(git(repo.root(), git_args("diff", "--cached", "--name-only"), query())), step.staged);
    }
  }
}

// Diffs of one checkout at once, while the user's git stages and unstages
// a file between the rounds: every diff answers as the index stood, and no
// copy is left but the one of the index as it is now.
TEST_F(KeptIndexes, DiffsOfOneCheckoutAtOnceEachReadAWholeCopy) {
  const auto others = kept_copies();
  GitRepo repo;
  for (int n = 0; n < 200; ++n) testing::write_file(repo.root() / file_name(n), std::to_string(n) + "\n");
  test::commit_all(repo.root(), "files");
  testing::write_file(repo.root() / "f7.txt", "changed\n");
  for (int round = 0; round < 6; ++round) {
    const bool staged = round % 2 == 1;
    testing::git_ok(repo.root(), staged ? std::vector<std::string>{"add", "f7.txt"} : std::vector<std::string>{"reset", "-q"});
    auto all = [&]() -> rt::Awaitable<std::vector<Result<std::string>>> {
      std::vector<rt::JoinHandle<Result<std::string>>> diffs;
      auto ex = co_await boost::asio::this_coro::executor;
      for (int n = 0; n < 8; ++n) diffs.push_back(rt::spawn(ex, git(repo.root(), git_args("diff", "--name-only"), query())));
      std::vector<Result<std::string>> out;
      for (auto& d : diffs) {
        auto joined = co_await d.join();
        if (joined) out.push_back(std::move(*joined));
        else out.push_back(fail(std::move(joined.error())));
      }
      co_return out;
    };
    const auto answers = run(all());
    ASSERT_TRUE(answers);
    for (const auto& answer : *answers) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, staged ? "" : "f7.txt");
    }
  }
  EXPECT_EQ(kept_copies(others).size(), 1u);
}

// The copies diffs hold stay while they read them, beyond the bound or with
// their checkout gone; once no diff reads them, a removed checkout's go and
// no more checkouts than the bound keep copies.
TEST_F(KeptIndexes, ACopyGoesWithItsCheckoutOnceNoDiffReadsItAndTheCopiesKeptAreBounded) {
  const auto others = kept_copies();
  const auto env = env::Environment::from_process();
  GitRepo repo;
  auto index_of = [&](std::size_t n) { return repo.root() / "checkouts" / std::to_string(n) / "index"; };
  std::vector<KeptIndex> held;
  for (std::size_t n = 0; n < kept_indexes_at_once + 3; ++n) {
    testing::write_file(index_of(n), "index " + std::to_string(n));
    auto kept = use_kept_index(index_of(n), env);
    ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error().message());
    held.push_back(std::move(**kept));
  }
  EXPECT_EQ(kept_copies(others).size(), kept_indexes_at_once + 3);
  const auto removed = held.front().path();
  std::filesystem::remove_all(index_of(0).parent_path());
  let_go_gone_kept_indexes();
  EXPECT_TRUE(std::filesystem::exists(removed)) << "a copy went under its reader";
  held.clear();
  EXPECT_FALSE(std::filesystem::exists(removed));
  EXPECT_LE(kept_copies(others).size(), kept_indexes_at_once);
  // A copy no diff reads goes as soon as its checkout is known gone.
  auto kept = use_kept_index(index_of(1), env);
  ASSERT_TRUE(kept && *kept);
  const auto copy = (*kept)->path();
  kept->reset();
  EXPECT_TRUE(std::filesystem::exists(copy));
  std::filesystem::remove_all(index_of(1).parent_path());
  let_go_gone_kept_indexes();
  EXPECT_FALSE(std::filesystem::exists(copy));
}

}  // namespace
}  // namespace tessarin::engine::git
