// A branch move's note settled against each state a kill can leave, and the
// user's work since: after the carry's steps up to one of them (loose and
// packed old branches), the move is finished; with nothing written, or the
// old branch moved on while the new ref is still the move's, it is undone;
// with both moved on, both stay. Real git reads what is left: one branch
// under the name the settle answers, its reflog with it, the worktree on it.
#include "engine/git/cut_moves.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "git_support.hpp"

namespace tessarin::engine::git {
namespace {

using testing::git_ok;
using testing::GitRepo;
using testing::write_file;

constexpr std::string_view old_name = "tessarin/old";
constexpr std::string_view new_name = "tessarin/new";

struct Moving {
  GitRepo repo{"project"};
  std::filesystem::path worktree = repo.parent() / "wt";
  std::filesystem::path git = std::filesystem::canonical(repo.root() / ".git");
  std::string commit;
  BranchMoveNote note;

  Moving() {
    repo.commit("a.txt", "one\n");
    commit = repo.git({"rev-parse", "HEAD"});
    repo.git({"worktree", "add", "-q", "-b", std::string(old_name), worktree.string()});
    note = {.chat_id = "chat-1",
            .folder = worktree.string(),
            .common = git.string(),
            .old_branch = std::string(old_name),
            .new_branch = std::string(new_name),
            .ref = commit + "\n",
            .heads = {{"worktrees/wt/HEAD", "ref: refs/heads/tessarin/old\n", "ref: refs/heads/tessarin/new\n"}},
            .pid = 1,
            .start_ticks = 1};
  }
  std::filesystem::path ref(std::string_view branch) const { return git / "refs" / "heads" / branch; }
  std::filesystem::path log(std::string_view branch) const { return git / "logs" / "refs" / "heads" / branch; }
  std::vector<std::string> branches() const {
    auto listed = git_ok(repo.root(), {"for-each-ref", "--format=%(refname:short)", "refs/heads/tessarin/"});
    std::vector<std::string> out;
    for (std::size_t at = 0; at < listed.size();) {
      auto end = std::min(listed.find('\n', at), listed.size());
      out.push_back(listed.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // A commit of the user's on `branch`, made with plumbing: no HEAD moves.
  std::string commit_on(std::string_view branch) {
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"});
    auto made = repo.git({"commit-tree", "-m", "the user's", "-p", commit, tree});
    repo.git({"update-ref", "refs/heads/" + std::string(branch), made});
    return made;
  }
};

// The carry's steps, each as it leaves the repository.
void place_new_ref(Moving& m) { write_file(m.ref(new_name), m.commit + "\n"); }
void move_head(Moving& m) { write_file(m.git / "worktrees" / "wt" / "HEAD", "ref: refs/heads/tessarin/new\n"); }
void remove_old_ref(Moving& m) { std::filesystem::remove(m.ref(old_name)); }
void rename_reflog(Moving& m) { std::filesystem::rename(m.log(old_name), m.log(new_name)); }
void pack(Moving& m) { m.repo.git({"pack-refs", "--all"}); }
// The packed refs the carry writes: the old branch's line gone.
void carry_packed(Moving& m) {
  auto text = test::read_file(m.git / "packed-refs");
  const auto line = m.commit + " refs/heads/tessarin/old\n";
  text.erase(text.find(line), line.size());
  write_file(m.git / "packed-refs", text);
}

TEST(CutMoves, EachStateAKillLeavesIsFinishedOrUndone) {
  struct Case {
    std::string name;
    std::function<void(Moving&)> leave;
    std::string ends_on;
    bool user_on_new = false;  // the branch holds the user's commit, not the move's
  };
  const std::vector<Case> cases = {
      {"nothing written", [](Moving&) {}, std::string(old_name)},
      {"new ref placed", [](Moving& m) { place_new_ref(m); }, std::string(new_name)},
      {"worktree HEAD moved", [](Moving& m) { place_new_ref(m), move_head(m); }, std::string(new_name)},
      {"old ref removed", [](Moving& m) { place_new_ref(m), move_head(m), remove_old_ref(m); }, std::string(new_name)},
      {"reflog renamed",
       [](Moving& m) { place_new_ref(m), move_head(m), remove_old_ref(m), rename_reflog(m); }, std::string(new_name)},
      {"packed old branch, new ref placed", [](Moving& m) { pack(m), place_new_ref(m); }, std::string(new_name)},
      {"packed old branch, packed refs carried",
       [](Moving& m) { pack(m), place_new_ref(m), carry_packed(m), move_head(m); }, std::string(new_name)},
      {"the user's commit on the old branch after the new ref",
       [](Moving& m) { place_new_ref(m), m.commit_on(old_name); }, std::string(old_name)},
      {"the user's commit on the new branch after the HEAD moved",
       [](Moving& m) { place_new_ref(m), move_head(m), m.commit_on(new_name); }, std::string(new_name), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Moving m;
    c.leave(m);
    const auto tip = test::read_file(c.user_on_new ? m.ref(new_name) : m.ref(old_name));
    auto ended = settle_branch_move(m.note);
    ASSERT_TRUE(ended) << ended.error().chain_text();
    EXPECT_EQ(*ended, c.ends_on);
    EXPECT_EQ(m.branches(), std::vector<std::string>{c.ends_on});
    EXPECT_EQ(git_ok(m.worktree, {"branch", "--show-current"}), c.ends_on);
    if (!tip.empty()) EXPECT_EQ(git_ok(m.repo.root(), {"rev-parse", c.ends_on}) + "\n", tip);
    EXPECT_NE(test::read_file(m.log(c.ends_on)).find("branch: Created from"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m.log(c.ends_on == old_name ? new_name : old_name)));
    EXPECT_EQ(git_ok(m.repo.root(), {"for-each-ref", "--format=%(refname)", "refs/heads/tessarin/"}).find(".lock"),
              std::string::npos);
    // Settled again, as a start after a cut sweep would: nothing changes.
    EXPECT_EQ(settle_branch_move(m.note).value_or("failed"), c.ends_on);
    EXPECT_EQ(m.branches(), std::vector<std::string>{c.ends_on});
  }
}

// Both names moved on since the kill: both are the user's and stay, and the
// answer is the branch the worktree is on.
TEST(CutMoves, BothBranchesMovedOnStayAsTheUserLeftThem) {
  Moving m;
  place_new_ref(m);
  move_head(m);
  const auto on_old = m.commit_on(old_name);
  const auto on_new = m.commit_on(new_name);
  auto ended = settle_branch_move(m.note);
  ASSERT_TRUE(ended) << ended.error().chain_text();
  EXPECT_EQ(*ended, new_name);
  EXPECT_EQ(m.branches(), (std::vector<std::string>{std::string(new_name), std::string(old_name)}));
  EXPECT_EQ(git_ok(m.repo.root(), {"rev-parse", std::string(old_name)}), on_old);
  EXPECT_EQ(git_ok(m.repo.root(), {"rev-parse", std::string(new_name)}), on_new);
  EXPECT_EQ(git_ok(m.worktree, {"branch", "--show-current"}), new_name);
}

// The user's own git in the worktree after the kill and before the start,
// at each state a kill can leave: the branch the worktree is on renamed, or
// a new one checked out, with a commit of the user's on it. The settle
// leaves that branch as the user made it and answers it.
TEST(CutMoves, TheUsersOwnRenameOrNewBranchSinceTheKillStaysAndIsTheAnswer) {
  const std::vector<std::pair<std::string, std::function<void(Moving&)>>> states = {
      {"nothing written", [](Moving&) {}},
      {"new ref placed", [](Moving& m) { place_new_ref(m); }},
      {"worktree HEAD moved", [](Moving& m) { place_new_ref(m), move_head(m); }},
      {"old ref removed", [](Moving& m) { place_new_ref(m), move_head(m), remove_old_ref(m); }},
      {"reflog renamed", [](Moving& m) { place_new_ref(m), move_head(m), remove_old_ref(m), rename_reflog(m); }},
  };
  const std::vector<std::vector<std::string>> users = {{"branch", "-m", "mine"}, {"checkout", "-q", "-b", "mine"}};
  for (const auto& [state, leave] : states)
    for (const auto& user : users) {
      SCOPED_TRACE(state + ", then git " + user[0] + " " + user[1]);
      Moving m;
      leave(m);
      git_ok(m.worktree, user);
      git_ok(m.worktree, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "the user's"});
      const auto tip = git_ok(m.worktree, {"rev-parse", "mine"});
      for (int settled = 0; settled < 2; ++settled) {
        auto ended = settle_branch_move(m.note);
        ASSERT_TRUE(ended) << ended.error().chain_text();
        EXPECT_EQ(*ended, "mine");
        EXPECT_EQ(git_ok(m.worktree, {"branch", "--show-current"}), "mine");
        EXPECT_EQ(git_ok(m.repo.root(), {"rev-parse", "mine"}), tip);
        EXPECT_EQ(git_ok(m.repo.root(), {"log", "-1", "--format=%s", "mine"}), "the user's");
      }
    }
}

}  // namespace
}  // namespace tessarin::engine::git
