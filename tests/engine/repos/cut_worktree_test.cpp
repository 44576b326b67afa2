// Worktree creations a stop cut, in real repositories: each state a kill
// can leave `git worktree add -b` in is noted as the engine notes it before
// git starts; the next context (the next start) removes what the creation
// made before `ListRefs` offers anything, keeps what is not the
// creation's, and a new creation goes through.
#include <gtest/gtest.h>

#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/ref_requests.hpp"
#include "engine/repos/worktree_creations.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::GitRepo;
using testing::git_ok;
using testing::RepoTest;
using testing::TempDir;

struct CutWorktree : RepoTest {
  GitRepo repo{"app"};
  TempDir dir;
  std::filesystem::path folder = dir / "home" / ".tessarin" / "worktrees" / "app" / "swift-otter";
  const std::string branch = "tessarin/swift-otter";
  std::string base;

  void SetUp() override {
    repo.commit("a.txt", "a\n");
    base = repo.commit("b/c.txt", "c\n");
  }
  std::string canonical(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }
  // The note of a creation this run never finishes (the context goes as
  // the engine would at a kill).
  void note_creation() {
    auto context = testing::make_context(dir.path());
    ASSERT_TRUE(context->worktree_creations.begin({canonical(repo.root()), folder.string(), branch, base}));
  }
  std::vector<api::BranchEntry> list_refs_after_restart(std::unique_ptr<RepoContext>& context) {
    context = testing::make_context(dir.path());
    auto refs = run(list_refs(*context, canonical(repo.root())));
    EXPECT_TRUE(refs) << refs.error().message();
    return refs ? *refs : std::vector<api::BranchEntry>{};
  }
  bool branch_exists() { return !git_ok(repo.root(), {"branch", "--list", branch}).empty(); }
  std::size_t notes() {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir / "data" / "worktree-creations", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }
};

TEST_F(CutWorktree, WhatACutCreationMadeIsGoneBeforeAnythingIsOffered) {
  // How far git got before the kill, and whether the folder and the branch
  // are the creation's to remove.
  struct Case {
    std::string name;
    std::function<void()> cut;
    bool folder_stays;
    bool branch_stays;
  };
  const auto half_checked_out = [&] {
    // Registered and locked, as git keeps a worktree while it checks it
    // out, with part of the files and no index.
    git_ok(repo.root(), {"worktree", "add", "--lock", "-b", branch, "--", folder.string(), "main"});
    std::filesystem::remove_all(folder / "b");
    auto gitdir = git_ok(folder, {"rev-parse", "--absolute-git-dir"});
    std::filesystem::remove(std::filesystem::path(gitdir) / "index");
  };
  const Case cases[] = {
      {"nothing made yet", [] {}, false, false},
      {"the branch made, nothing registered", [&] { git_ok(repo.root(), {"branch", branch, "main"}); }, false, false},
      {"an empty folder made, not registered",
       [&] {
         git_ok(repo.root(), {"branch", branch, "main"});
         std::filesystem::create_directories(folder);
       },
       false, false},
      {"registered, half the files, no index", half_checked_out, false, false},
      {"the branch moved on since",
       [&] {
         half_checked_out();
         git_ok(repo.root(), {"update-ref", "refs/heads/" + branch, "main~1"});
       },
       false, true},
      {"someone's files in the folder, not registered",
       [&] {
         git_ok(repo.root(), {"branch", branch, "main"});
         testing::write_file(folder / "mine.txt", "keep\n");
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    note_creation();
    c.cut();
    std::unique_ptr<RepoContext> context;
    const auto refs = list_refs_after_restart(context);
    for (const auto& ref : refs) {
      if (ref.name == branch) EXPECT_TRUE(c.branch_stays);
      EXPECT_FALSE(ref.worktree_path) << ref.name << " offered with " << *ref.worktree_path;
    }
    EXPECT_EQ(std::filesystem::exists(folder), c.folder_stays);
    EXPECT_EQ(branch_exists(), c.branch_stays);
    EXPECT_EQ(git_ok(repo.root(), {"worktree", "list", "--porcelain"}).find("swift-otter"), std::string::npos);
    // A note whose creation could not be removed whole stays for the next start.
    EXPECT_EQ(notes(), c.folder_stays ? 1u : 0u);

    // Left as it was before the case.
    std::filesystem::remove_all(dir / "data" / "worktree-creations");
    std::filesystem::remove_all(folder);
    (void)test::run_git_sync(repo.root(), {"worktree", "prune"});
    (void)test::run_git_sync(repo.root(), {"branch", "-D", branch});
  }
}

TEST_F(CutWorktree, ACreationAfterACutOneGoesThroughAndLeavesNoNote) {
  note_creation();
  git_ok(repo.root(), {"worktree", "add", "--lock", "-b", branch, "--", folder.string(), "main"});
  auto context = testing::make_context(dir.path());
  auto created = run(add_git_worktree(*context, repo.root(), "main"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(git_ok(created->path, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_ok(created->path, {"cat-file", "-p", "HEAD:b/c.txt"}), "c");
  // The cut one went first; only the new one is noted nowhere and listed.
  EXPECT_EQ(notes(), 0u);
  EXPECT_FALSE(context->worktree_creations.any_cut());
  const auto listed = git_ok(repo.root(), {"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find("\nworktree "), listed.rfind("\nworktree ")) << listed;
  EXPECT_NE(listed.find(created->path), std::string::npos) << listed;
  if (created->branch != branch) EXPECT_FALSE(branch_exists());
}

}  // namespace
}  // namespace tessarin::engine::repos
