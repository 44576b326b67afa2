// Worktree creations a stop cut, in real repositories: each state a kill
// can leave `git worktree add -b` in is noted as the engine notes it before
// git starts; the next context (the next start) removes what the creation
// made before `ListRefs` offers anything, through any folder of the
// repository, keeps what is not the creation's or was changed since, and a
// new creation goes through.
#include <algorithm>
#include <functional>
#include <optional>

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
  // the engine would at a kill), asked through `through`.
  // An older engine's note names no repository.
  void note_creation(bool new_branch = true, std::optional<std::filesystem::path> through = std::nullopt,
                     bool older = false) {
    auto context = testing::make_context(dir.path());
    WorktreeCreation creation{canonical(through.value_or(repo.root())), folder.string(), branch, base,
                              canonical(repo.root() / ".git"), new_branch};
    if (older) creation.repository.reset();
    ASSERT_TRUE(context->worktree_creations.begin(creation));
  }
  // Registered and locked, as git keeps a worktree while it checks it out,
  // with part of the files and no index.
  void half_checked_out() {
    git_ok(repo.root(), {"worktree", "add", "--lock", "-b", branch, "--", folder.string(), "main"});
    std::filesystem::remove_all(folder / "b");
    std::filesystem::remove(std::filesystem::path(git_ok(folder, {"rev-parse", "--absolute-git-dir"})) / "index");
  }
  std::vector<api::BranchEntry> list_refs_after_restart(std::unique_ptr<RepoContext>& context,
                                                        std::optional<std::filesystem::path> through = std::nullopt) {
    context = testing::make_context(dir.path());
    auto refs = run(list_refs(*context, canonical(through.value_or(repo.root()))));
    EXPECT_TRUE(refs) << refs.error().message();
    return refs ? *refs : std::vector<api::BranchEntry>{};
  }
  bool branch_exists() { return !git_ok(repo.root(), {"branch", "--list", branch}).empty(); }
  bool listed() { return git_ok(repo.root(), {"worktree", "list", "--porcelain"}).find("swift-otter") != std::string::npos; }
  std::size_t notes() {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir / "data" / "worktree-creations", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }
  // Left as it was before a case.
  void reset() {
    std::filesystem::remove_all(dir / "data" / "worktree-creations");
    (void)test::run_git_sync(repo.root(), {"worktree", "remove", "--force", "--force", "--", folder.string()});
    std::filesystem::remove_all(folder);
    (void)test::run_git_sync(repo.root(), {"worktree", "prune"});
    for (const auto& b : {branch, std::string("mine")}) (void)test::run_git_sync(repo.root(), {"branch", "-D", b});
  }
};

TEST_F(CutWorktree, WhatACutCreationMadeIsGoneBeforeAnythingIsOffered) {
  // How far git got before the kill, what anyone did since, and what of
  // the folder and the branch is the creation's to remove.
  struct Case {
    std::string name;
    std::function<void()> cut;
    bool folder_stays;
    bool branch_stays;
    bool new_branch = true;    // the note says the creation made the branch
    std::string kept_file = {};  // a file of someone's that must stay as it is
  };
  const auto cut_half = [&] { half_checked_out(); };
  // Half made, then one file written over.
  const auto half_with = [&](std::string path, std::string text) {
    return [this, path, text] {
      half_checked_out();
      testing::write_file(folder / path, text);
    };
  };
  const Case cases[] = {
      {"nothing made yet", [] {}, false, false},
      {"the branch made, nothing registered", [&] { git_ok(repo.root(), {"branch", branch, "main"}); }, false, false},
      {"a branch that was there before, nothing registered",
       [&] { git_ok(repo.root(), {"branch", branch, "main"}); }, false, true, false},
      {"an empty folder made, not registered",
       [&] {
         git_ok(repo.root(), {"branch", branch, "main"});
         std::filesystem::create_directories(folder);
       },
       false, false},
      {"registered, half the files, no index", cut_half, false, false},
      {"registered, its HEAD not yet set",
       [&] {
         half_checked_out();
         const std::filesystem::path admin = git_ok(folder, {"rev-parse", "--absolute-git-dir"});
         testing::write_file(admin / "HEAD", std::string(40, '0') + "\n");
       },
       false, false},
      {"registered, half the files, the index still locked",
       [&] {
         half_checked_out();
         const std::filesystem::path admin = git_ok(folder, {"rev-parse", "--absolute-git-dir"});
         testing::write_file(admin / "index.lock", "");
       },
       false, false},
      {"the branch moved on since",
       [&] {
         half_checked_out();
         git_ok(repo.root(), {"update-ref", "refs/heads/" + branch, "main~1"});
       },
       true, true},
      {"someone's files in the folder, not registered",
       [&] {
         git_ok(repo.root(), {"branch", branch, "main"});
         testing::write_file(folder / "mine.txt", "keep\n");
       },
       true, true, true, "mine.txt"},
      {"half made, an untracked file added",
       half_with("mine.txt", "keep\n"),
       true, true, true, "mine.txt"},
      {"half made, the last file written part-way",
       half_with("a.txt", ""),
       false, false},
      {"all files there, an earlier one short",
       [&] {
         half_checked_out();
         testing::write_file(folder / "b/c.txt", "c\n");
         testing::write_file(folder / "a.txt", "");
       },
       true, true, true, "a.txt"},
      {"half made, a file edited",
       half_with("a.txt", "edited\n"),
       true, true, true, "a.txt"},
      {"half made, another repository inside",
       [&] {
         half_checked_out();
         git_ok(repo.root(), {"init", "-q", (folder / "nested").string()});
       },
       true, true, true, "nested/.git/HEAD"},
      {"finished by the user, worked in and committed to",
       [&] {
         half_checked_out();
         git_ok(folder, {"reset", "--hard", "-q"});
         testing::write_file(folder / "mine.txt", "keep\n");
         testing::write_file(folder / "a.txt", "edited\n");
         testing::write_file(folder / "b/d.txt", "new\n");
         git_ok(folder, {"add", "b/d.txt"});
         git_ok(folder, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "mine"});
       },
       true, true, true, "mine.txt"},
      {"whole, its note outlived it",
       [&] { git_ok(repo.root(), {"worktree", "add", "-b", branch, "--", folder.string(), "main"}); }, true, true},
      {"removed by the user, who made their own at the folder",
       [&] {
         half_checked_out();
         git_ok(repo.root(), {"worktree", "remove", "--force", "--force", "--", folder.string()});
         git_ok(repo.root(), {"worktree", "add", "-b", "mine", "--", folder.string(), "main"});
         testing::write_file(folder / "mine.txt", "keep\n");
       },
       true, true, true, "mine.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    note_creation(c.new_branch);
    c.cut();
    const auto kept_text = c.kept_file.empty() ? std::string() : test::read_file(folder / c.kept_file);
    const bool was_listed = listed();
    std::unique_ptr<RepoContext> context;
    const auto refs = list_refs_after_restart(context);
    for (const auto& ref : refs) {
      if (ref.name == branch) {
        EXPECT_TRUE(c.branch_stays);
      }
      // What is kept is the user's again, and offered as such.
      if (ref.worktree_path) {
        EXPECT_TRUE(c.folder_stays && was_listed) << ref.name << " offered with " << *ref.worktree_path;
      }
    }
    EXPECT_EQ(std::filesystem::exists(folder), c.folder_stays);
    EXPECT_EQ(branch_exists(), c.branch_stays);
    EXPECT_EQ(listed(), c.folder_stays && was_listed);
    if (!c.kept_file.empty()) {
      EXPECT_EQ(test::read_file(folder / c.kept_file), kept_text);
    }
    // Removed or kept, the note is gone: nothing is tried again.
    EXPECT_EQ(notes(), 0u);
    reset();
  }
}

TEST_F(CutWorktree, ACutCreationIsFoundThroughAnyFolderOfItsRepository) {
  const auto linked = dir / "linked";
  git_ok(repo.root(), {"worktree", "add", "-q", "-b", "other", "--", linked.string(), "main"});
  const auto gone = dir / "gone";
  struct Case {
    std::string name;
    std::filesystem::path noted_through;
    std::filesystem::path asked_through;
    bool older_note = false;
  };
  const Case cases[] = {
      {"made through the main folder, asked through a linked worktree", repo.root(), linked},
      {"made through a linked worktree since deleted, asked through the main folder", gone, repo.root()},
      {"made through a linked worktree since deleted, asked through another", gone, linked},
      {"an older note, made through a linked worktree since deleted", gone, repo.root(), true},
      {"an older note, made through the main folder, asked through a linked worktree", repo.root(), linked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git_ok(repo.root(), {"worktree", "add", "-q", "--detach", "--", gone.string(), "main"});
    note_creation(true, c.noted_through, c.older_note);
    half_checked_out();
    git_ok(repo.root(), {"worktree", "remove", "--force", "--", gone.string()});
    std::unique_ptr<RepoContext> context;
    for (const auto& ref : list_refs_after_restart(context, c.asked_through)) {
      EXPECT_NE(ref.name, branch);
      if (ref.worktree_path) {
        EXPECT_EQ(canonical(*ref.worktree_path), canonical(linked)) << ref.name;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(branch_exists());
    EXPECT_EQ(notes(), 0u);
    reset();
  }
}

TEST_F(CutWorktree, WhatANoteStillNamesIsNotOffered) {
  auto context = testing::make_context(dir.path());
  // Under way in this run: neither its branch nor its folder is offered.
  WorktreeCreation creation{canonical(repo.root()), folder.string(), branch, base, canonical(repo.root() / ".git"), true};
  ASSERT_TRUE(context->worktree_creations.begin(creation));
  half_checked_out();
  auto refs = run(list_refs(*context, canonical(repo.root())));
  ASSERT_TRUE(refs);
  for (const auto& ref : *refs) EXPECT_NE(ref.name, branch);
  EXPECT_TRUE(listed());
  context->worktree_creations.end(creation);
  refs = run(list_refs(*context, canonical(repo.root())));
  ASSERT_TRUE(refs);
  EXPECT_TRUE(std::any_of(refs->begin(), refs->end(), [&](const api::BranchEntry& r) { return r.name == branch; }));
}

TEST_F(CutWorktree, ACreationAfterACutOneGoesThroughAndLeavesNoNote) {
  note_creation();
  half_checked_out();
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

// A worktree made for a chat's run is whole before its creation ends: the
// creation ends once the chat's row naming it is stored. Left before that
// (a kill, a refused row), it goes whole as a cut creation does, unless
// the chat's stored row names it or someone put work in it.
TEST_F(CutWorktree, AChatsWorktreeStaysOnlyWhereTheChatsStoredRowNamesIt) {
  struct Case {
    std::string name;
    // What became of the run: it stored the row, or it went before (the
    // next start then asks the registry whether the row named it).
    enum { row_stored, row_refused, restart_named, restart_unnamed } ending;
    std::function<void(const CreatedWorktree&)> meanwhile;
    bool kept;
  };
  const auto nothing = [](const CreatedWorktree&) {};
  const Case cases[] = {
      {"the row was stored", Case::row_stored, nothing, true},
      {"the row was refused", Case::row_refused, nothing, false},
      {"killed once the row was stored", Case::restart_named, nothing, true},
      {"killed before the row was stored", Case::restart_unnamed, nothing, false},
      {"killed before the row was stored, and worked in since", Case::restart_unnamed,
       [](const CreatedWorktree& made) { testing::write_file(std::filesystem::path(made.path) / "mine.txt", "mine\n"); },
       true},
  };
  const git::GitOptions options{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit, .clock = rt::system_clock(),
                                .base_env = env::Environment::from_process(), .env = {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = testing::make_context(dir.path());
    auto made = run(add_git_worktree(*context, repo.root(), "main", {}, "chat-1"));
    ASSERT_TRUE(made) << made.error().message();
    // Whole, and still noted: its folder and branch are not offered yet.
    EXPECT_EQ(git_ok(made->path, {"status", "--porcelain"}), "");
    EXPECT_EQ(notes(), 1u);
    c.meanwhile(*made);
    if (c.ending == Case::row_stored) run(worktree_named(*context, *made));
    if (c.ending == Case::row_refused) run(remove_unnamed_worktree(*context, *made));
    if (c.ending == Case::restart_named || c.ending == Case::restart_unnamed) {
      context = testing::make_context(dir.path());
      context->worktree_creations.sweep_cut(runtime.executor(), options);
      // Nothing is removed before the registry was asked, a use included.
      auto refs = run(list_refs(*context, canonical(repo.root())));
      ASSERT_TRUE(refs);
      EXPECT_TRUE(std::filesystem::exists(made->path));
      const bool named = c.ending == Case::restart_named;
      context->worktree_creations.settle_for_chats(
          [&](const WorktreeCreation& creation) {
            EXPECT_EQ(creation.chat, "chat-1");
            EXPECT_EQ(creation.worktree_path, made->path);
            return named;
          },
          runtime.executor(), options);
      // A use of the repository waits for the sweep's clean-up.
      run(clean_up_before_use(context->worktree_creations, repo.root(), options));
    }
    EXPECT_EQ(notes(), 0u);
    EXPECT_EQ(std::filesystem::exists(made->path), c.kept);
    EXPECT_EQ(!git_ok(repo.root(), {"branch", "--list", made->branch}).empty(), c.kept);
    const auto listed_now = git_ok(repo.root(), {"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed_now.find(made->path) != std::string::npos, c.kept) << listed_now;
    run(context->worktree_creations.stop());
    (void)test::run_git_sync(repo.root(), {"worktree", "remove", "--force", "--force", "--", made->path});
    (void)test::run_git_sync(repo.root(), {"branch", "-D", made->branch});
  }
}

}  // namespace
}  // namespace tessarin::engine::repos
