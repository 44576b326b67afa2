// A chat's first-turn branch rename cut by a kill at each of its steps,
// through the engine program (which kills itself at the step the test
// names): the next start finishes the move, or undoes it where it had not
// begun to write, before anything reads the repository. Then the branch
// stands under one name with its whole reflog, the chat's worktree is on it,
// the chat's row names it, and no note of the move is left; where the user
// renamed the branch or checked out another before the start, the row names
// the user's.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/members.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using test::git_ok;

// The mock agent's answer begins "## Streaming pipeline": the title.
constexpr std::string_view titled_branch = "tessarin/streaming-pipeline";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The engine's branches of `repo`.
std::vector<std::string> chat_branches(const std::filesystem::path& repo) {
  return lines_of(git_ok(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/tessarin/"}));
}

// The one linked worktree of `repo`; empty while there is none.
std::filesystem::path linked_worktree(const std::filesystem::path& repo) {
  const auto listed = lines_of(git_ok(repo, {"worktree", "list", "--porcelain"}));
  std::vector<std::string> trees;
  for (const auto& line : listed)
    if (line.starts_with("worktree ")) trees.push_back(line.substr(9));
  return trees.size() == 2 ? std::filesystem::path(trees[1]) : std::filesystem::path();
}

std::size_t notes_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The chat's row's branch as the window's chat list shows it.
std::string row_branch(::tessarin::test::RpcClient& client, std::uint64_t id, const std::string& chat) {
  client.send(id, "WatchChats", "null");
  const auto list = client.next_item(id, 60s);
  if (!list.is_array()) return "no chat list";
  for (const auto& row : list.as_array())
    if (json::string_member_or_empty(row, "id") == chat) return json::string_member_or_empty(row, "branch");
  return "no row";
}

struct Cut {
  std::string step;
  bool finished;  // the move lands whole, else nothing of it does
  // The user's own git in the chat's worktree before the start (its branch
  // renamed, or another made and checked out, to "mine"), with a commit;
  // where the cut left the move's locks, after removing them as git's
  // refusal tells the user to.
  std::vector<std::string> user = {};
  bool clears_locks = false;
};

// Every lock file in `git_dir`, removed by hand.
void remove_locks(const std::filesystem::path& git_dir) {
  std::vector<std::filesystem::path> locks;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".lock") locks.push_back(it->path());
  for (const auto& lock : locks) std::filesystem::remove(lock, ec);
}

// A first turn whose rename the engine cuts after `cut.step`, then a start.
void cut_and_start(const Cut& cut) {
  {
    apps::testing::EngineHome home;
    test::GitRepo project{"project"};
    project.commit("a.txt", "one\n");
    const auto commit = project.git({"rev-parse", "HEAD"});
    auto env = home.env();
    env["TESSARIN_WORKTREES_DIR"] = (home.dir / "worktrees").string();
    const auto notes = home.data / "branch-moves";
    const std::string chat = "chat-1";
    {
      auto cutting = env;
      cutting["TESSARIN_TEST_CUT_BRANCH_MOVE"] = cut.step;
      std::filesystem::create_directories(home.dir / "cut");
      apps::testing::EngineProcess engine({}, cutting, home.dir / "cut");
      auto client = apps::testing::connect_when_ready(engine, home);
      ASSERT_TRUE(client) << engine.err();
      const auto device = apps::testing::slurp(home.data / "device-id");
      const auto repo = json_quoted(project.root().string());
      ASSERT_EQ(client->call(10, "Mutate",
                             R"({"op":"createSpace","spaceId":"s1","deviceId":)" + json_quoted(device) +
                                 R"(,"path":)" + repo + "}"),
                R"({"ok":true})");
      ASSERT_EQ(client->call(11, "Mutate",
                             R"({"op":"createChat","chatId":)" + json_quoted(chat) + R"(,"deviceId":)" +
                                 json_quoted(device) + R"(,"spaceId":"s1","cwd":)" + repo +
                                 R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
                R"({"ok":true})");
      client->send(12, "QueueCommand",
                   R"({"chatId":)" + json_quoted(chat) +
                       R"(,"command":{"kind":"run","messageId":"m-1","request":{"prompt":"hi","harness":"mock","cwd":)" +
                       repo + R"(,"sandbox":"workspace-write","worktree":{"repoPath":)" + repo +
                       R"(,"base":"HEAD"}}}})");
      // The engine kills itself once the rename reaches the step.
      ASSERT_EQ(engine.wait_for(180s), 128 + SIGKILL) << engine.err();
    }
    ASSERT_EQ(notes_in(notes), 1u) << "the move was not noted before it wrote";
    const auto worktree = linked_worktree(project.root());
    ASSERT_FALSE(worktree.empty());
    std::string users_tip;
    if (!cut.user.empty()) {
      if (cut.clears_locks) remove_locks(project.root() / ".git");
      git_ok(worktree, cut.user);
      git_ok(worktree, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "mine"});
      users_tip = git_ok(worktree, {"rev-parse", "HEAD"});
    }

    std::filesystem::create_directories(home.dir / "start");
    apps::testing::EngineProcess engine({}, env, home.dir / "start");
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.err();
    // Settled, with no note left; a rename the title asks for again (an
    // undone one's, should the cut turn run again) ends the same way.
    std::vector<std::string> branches;
    std::string on, row;
    std::uint64_t watch = 20;
    if (!cut.user.empty()) {
      // The user's branch as the user made it, and the row names it.
      const bool named = test::eventually([&] {
        if (notes_in(notes) != 0) return false;
        on = git_ok(worktree, {"branch", "--show-current"});
        row = row_branch(*client, watch++, chat);
        return on == "mine" && row == "mine";
      }, 120s, 100ms);
      EXPECT_TRUE(named) << "worktree on " << on << ", row names " << row << ", notes " << notes_in(notes) << "\n"
                         << engine.err();
      EXPECT_EQ(git_ok(project.root(), {"rev-parse", "mine"}), users_tip);
      EXPECT_EQ(git_ok(project.root(), {"log", "-1", "--format=%s", "mine"}), "mine");
      client->send(30, "StopEngine", "null");
      EXPECT_TRUE(engine.wait_for(60s).has_value());
      return;
    }
    const bool whole = test::eventually([&] {
      if (notes_in(notes) != 0) return false;
      branches = chat_branches(project.root());
      on = git_ok(worktree, {"branch", "--show-current"});
      row = row_branch(*client, watch++, chat);
      return branches.size() == 1 && on == branches.front() && row == on;
    }, 120s, 100ms);
    EXPECT_TRUE(whole) << "branches " << ::testing::PrintToString(branches) << ", worktree on " << on
                       << ", row names " << row << ", notes " << notes_in(notes) << "\n" << engine.err();
    if (branches.empty()) return;
    const auto branch = branches.front();
    if (cut.finished) EXPECT_EQ(branch, titled_branch);
    EXPECT_EQ(git_ok(project.root(), {"rev-parse", branch}), commit);
    // The reflog went with the branch: its first line is the worktree's making.
    const auto logs = project.root() / ".git" / "logs" / "refs" / "heads";
    EXPECT_NE(test::read_file(logs / branch).find("branch: Created from"), std::string::npos);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(logs / "tessarin", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) EXPECT_EQ(it->path(), logs / branch) << "a reflog without its branch";
    client->send(30, "StopEngine", "null");
    EXPECT_TRUE(engine.wait_for(60s).has_value());
  }
}

TEST(CutBranchMoveEngine, AStartFinishesOrUndoesAFirstTurnsRenameCutAtEachStep) {
  const Cut cuts[] = {{"noted", false},  {"new-ref", true}, {"worktree-heads", true}, {"old-ref", true},
                      {"reflog", true},  {"carried", true}, {"stamped", true}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE("cut after " + cut.step);
    cut_and_start(cut);
  }
}

// The user's own `git branch -m` or `git checkout -b` in the chat's worktree
// after the kill and before the start: the start leaves the user's branch
// and commit as the user made them, and the chat's row names the branch the
// worktree is on.
TEST(CutBranchMoveEngine, TheUsersOwnRenameOrCheckoutBeforeTheStartIsWhatTheRowNames) {
  const std::vector<std::string> rename = {"branch", "-m", "mine"};
  const std::vector<std::string> checkout = {"checkout", "-q", "-b", "mine"};
  const Cut cuts[] = {{"carried", true, rename},
                      {"carried", true, checkout},
                      {"new-ref", true, checkout, true},
                      {"worktree-heads", true, rename, true}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE("cut after " + cut.step + ", then git " + cut.user[0]);
    cut_and_start(cut);
  }
}

}  // namespace
}  // namespace tessarin::engine::git
