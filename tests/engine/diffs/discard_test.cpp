// Discarding a checkout's changes against real git: only the confirmed
// picture is discarded, refusals change nothing, the paths git gets are
// read literally, restored files come out through the user's own filters
// only, and a link swapped in during the restore leads the clean nowhere
// outside the checkout.
#include "diffs_support.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/diffs/discard.hpp"
#include "support/planted_programs.hpp"
#include "support/swapped_link.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

std::string status_of(const GitRepo& repo) { return run_git_sync(repo.root(), {"status", "--porcelain"}).out; }

TEST_F(DiffTest, DiscardOfTheConfirmedPictureLeavesACleanTree) {
  GitRepo repo;
  write_file(repo.root() / "keep.txt", "a\n");
  write_file(repo.root() / "old.txt", "rename me\nplease\n");
  write_file(repo.root() / ".gitignore", "ignored.log\n");
  repo.commit("seed.txt", "seed\n");
  write_file(repo.root() / "keep.txt", "changed\n");
  repo.git({"mv", "old.txt", "moved.txt"});
  write_file(repo.root() / "new/deep/file.txt", "fresh\n");
  write_file(repo.root() / "star*.txt", "glob\n");
  write_file(repo.root() / "ignored.log", "stay\n");

  auto shown = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(shown) << shown.error().message();
  auto after = run(discard_checkout_changes(rt::system_clock(), env::Environment::from_process(), alone, repo.root(), shown->checksum));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->files.empty());
  EXPECT_EQ(status_of(repo), "");
  EXPECT_EQ(read_file(repo.root() / "keep.txt"), "a\n");
  EXPECT_TRUE(std::filesystem::exists(repo.root() / "old.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "moved.txt"));
  // The folders the new file left empty go, never the checkout itself; an
  // ignored file stays.
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "new"));
  EXPECT_TRUE(std::filesystem::exists(repo.root()));
  EXPECT_EQ(read_file(repo.root() / "ignored.log"), "stay\n");
}

// The user's global filter stands in for Git LFS: what the work tree holds
// is what its smudge makes of the stored text. The repository's own filter,
// and its redefinition of the user's, run at no point.
TEST_F(DiffTest, ADiscardRestoresFilesThroughTheUsersOwnFilterOnly) {
  GitRepo repo;
  repo.commit("a.up", "hello\n");
  repo.commit("b.txt", "two\n");
  ::tessarin::test::Programs programs;
  TempDir home;
  const auto global = home / "gitconfig";
  git_ok(home.path(), {"config", "--file", global.string(), "filter.upper.smudge", "tr a-z A-Z"});
  git_ok(home.path(), {"config", "--file", global.string(), "filter.upper.clean", "tr A-Z a-z"});
  repo.git({"config", "filter.upper.smudge", programs.trap("repo-upper")});
  repo.git({"config", "filter.evil.smudge", programs.trap("repo-smudge")});
  repo.git({"config", "filter.evil.clean", programs.trap("repo-clean")});
  repo.git({"config", "filter.evil.required", "true"});
  write_file(repo.root() / ".git" / "info" / "attributes", "*.up filter=upper\n*.txt filter=evil\n");
  write_file(repo.root() / "a.up", "CHANGED\n");
  write_file(repo.root() / "b.txt", "changed\n");
  const auto env = ::tessarin::test::with_git_global(global);

  auto shown = run(capture_checkout_diff(rt::system_clock(), env, repo.root()));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->files.size(), 2u);
  auto after = run(discard_checkout_changes(rt::system_clock(), env, alone, repo.root(), shown->checksum));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->files.empty());
  EXPECT_EQ(read_file(repo.root() / "a.up"), "HELLO\n");
  EXPECT_EQ(read_file(repo.root() / "b.txt"), "two\n");
  EXPECT_EQ(programs.fired(), "");
}

// An agent renames a folder above its untracked file aside and puts a link
// to a folder outside the checkout in its place once the restore is under
// way (at the restore of `a.swap`, before the clean). The clean keeps the
// file and says so; the folders above it are left as they are, so neither
// what the link leads to nor the link is removed. The folders above a file
// the clean did remove still go.
TEST_F(DiffTest, ALinkSwappedInDuringTheRestoreLeadsTheCleanNowhereOutsideTheCheckout) {
  struct Case {
    std::string name;
    std::string untracked;  // the agent's file
    std::string swapped;    // the folder above it that becomes a link
  };
  const std::vector<Case> cases = {
      {"a link at the top folder, onto a file", "zz/secret.txt/f", "zz"},
      {"a link at the folder holding the file", "zz/secret.txt/f", "zz/secret.txt"},
      {"a link at the top folder, onto an empty folder", "yy/emptyd/f", "yy"},
  };
  for (const auto& c : cases) {
    GitRepo repo;
    repo.commit("a.swap", "base\n");
    TempDir outside;
    write_file(outside / "secret.txt", "the user's secret\n");
    std::filesystem::create_directories(outside / "emptyd");
    write_file(repo.root() / "a.swap", "the agent's\n");
    write_file(repo.root() / c.untracked, "the agent's file\n");
    write_file(repo.root() / "new/deep/g.txt", "removed\n");
    write_file(repo.root() / ".git/info/attributes", "*.swap filter=swap\n");
    ::tessarin::test::SwappedLink swap(repo.root() / c.swapped, outside.path());
    TempDir home;
    write_file(home / "gitconfig", swap.git_config());
    const auto env = ::tessarin::test::with_git_global(home / "gitconfig");

    auto shown = run(capture_checkout_diff(rt::system_clock(), env, repo.root()));
    ASSERT_TRUE(shown) << c.name << ": " << shown.error().message();
    auto result = run(discard_checkout_changes(rt::system_clock(), env, alone, repo.root(), shown->checksum));
    ASSERT_TRUE(swap.swapped()) << c.name;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "kept what changed since the confirmation was opened: " + c.untracked)
        << c.name;
    EXPECT_EQ(read_file(outside / "secret.txt"), "the user's secret\n") << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(outside / "emptyd")) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(repo.root() / c.swapped)) << c.name;
    const auto below = c.untracked.substr(c.swapped.size());
    EXPECT_EQ(read_file(swap.aside().string() + below), "the agent's file\n") << c.name;
    EXPECT_EQ(read_file(repo.root() / "a.swap"), "base\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "new")) << c.name;
  }
}

TEST_F(DiffTest, DiscardRefusesAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(GitRepo&)> setup;
    std::function<void(GitRepo&)> after_confirm;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"changed since confirmation", [](GitRepo& r) { write_file(r.root() / "a.txt", "edit 1\n"); },
       [](GitRepo& r) { write_file(r.root() / "a.txt", "edit 2\n"); },
       "working tree changed since the confirmation was opened"},
      {"a new file since confirmation", [](GitRepo& r) { write_file(r.root() / "a.txt", "edit\n"); },
       [](GitRepo& r) { write_file(r.root() / "later.txt", "unseen\n"); },
       "working tree changed since the confirmation was opened"},
      {"nested repository",
       [](GitRepo& r) {
         write_file(r.root() / "a.txt", "edit\n");
         std::filesystem::create_directories(r.root() / "inner");
         git_ok(r.root() / "inner", {"init", "-q"});
         write_file(r.root() / "inner/x.txt", "x\n");
       },
       nullptr, "cannot discard an untracked nested repository safely"},
  };
  for (const auto& c : cases) {
    GitRepo repo;
    repo.commit("a.txt", "base\n");
    c.setup(repo);
    auto shown = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
    ASSERT_TRUE(shown) << c.name;
    if (c.after_confirm) c.after_confirm(repo);
    auto before = status_of(repo);
    auto a_before = read_file(repo.root() / "a.txt");
    auto result = run(discard_checkout_changes(rt::system_clock(), env::Environment::from_process(), alone, repo.root(), shown->checksum));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(status_of(repo), before) << c.name;
    EXPECT_EQ(read_file(repo.root() / "a.txt"), a_before) << c.name;
  }
}

TEST_F(DiffTest, DiscardBeforeTheFirstCommitIsRefused) {
  GitRepo repo;
  write_file(repo.root() / "a.txt", "new\n");
  auto shown = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(shown);
  auto result = run(discard_checkout_changes(rt::system_clock(), env::Environment::from_process(), alone, repo.root(), shown->checksum));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot discard changes before the first commit");
  EXPECT_TRUE(std::filesystem::exists(repo.root() / "a.txt"));
}

// File names that look like options never change what git does: no file
// "x" is written, no patch is printed instead of a status, and the names
// are listed, diffed and discarded as names.
TEST_F(DiffTest, FileNamesThatLookLikeOptionsStayNames) {
  GitRepo repo;
  const std::vector<std::string> names = {"--output=x", "-p", "--", "-rf", "--exec=touch pwned"};
  for (const auto& n : names) write_file(repo.root() / n, "base\n");
  repo.git({"add", "--", "."});
  repo.git({"commit", "-q", "-m", "odd names"});
  for (const auto& n : names) write_file(repo.root() / n, "changed\n");
  write_file(repo.root() / "--output=y", "untracked\n");

  auto shown = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->files.size(), names.size() + 1);
  for (const auto& n : names) {
    bool listed = std::any_of(shown->files.begin(), shown->files.end(), [&](const DiffFile& f) { return f.path == n; });
    EXPECT_TRUE(listed) << n;
  }
  auto after = run(discard_checkout_changes(rt::system_clock(), env::Environment::from_process(), alone, repo.root(), shown->checksum));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(status_of(repo), "");
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "x"));
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "--output=y"));
  for (const auto& n : names) EXPECT_EQ(read_file(repo.root() / n), "base\n") << n;
}

TEST(PathspecBatches, StayWithinTheirSize) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) paths.push_back("folder/file-" + std::to_string(i) + ".txt");
  paths.push_back(std::string(20000, 'p'));
  auto batches = pathspec_batches(paths);
  ASSERT_GT(batches.size(), 3u);
  std::size_t total = 0;
  for (const auto& b : batches) {
    std::size_t size = 0;
    for (const auto& p : b) size += p.size() + 1;
    if (b.size() > 1) {
      EXPECT_LE(size, pathspec_batch_bytes);
    }
    total += b.size();
  }
  EXPECT_EQ(total, paths.size());
  EXPECT_EQ(batches.back(), std::vector<std::string>{paths.back()});
}

TEST_F(DiffTest, ThousandsOfPathsAreRestoredInSeveralRuns) {
  GitRepo repo;
  for (int i = 0; i < 2000; ++i) write_file(repo.root() / ("some/long/folder/name/file-" + std::to_string(i)), "a\n");
  repo.commit("seed.txt", "seed\n");
  for (int i = 0; i < 2000; ++i) write_file(repo.root() / ("some/long/folder/name/file-" + std::to_string(i)), "b\n");
  auto shown = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(shown);
  auto after = run(discard_checkout_changes(rt::system_clock(), env::Environment::from_process(), alone, repo.root(), shown->checksum));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(status_of(repo), "");
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
