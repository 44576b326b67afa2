// The engine program killed (SIGKILL) at moments from 0.1 to 2 s after the
// window was shown a chat's row naming the worktree its run made: after
// the restart the row gives back what the window was shown (the worktree,
// its branch, the title), the worktree is there on that branch, and no
// worktree is left that no chat's row names. A start that finds worktrees
// a run made and left before its chat's row was known stored keeps the
// one the stored row names and removes the other, branch and all.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "apps/engine_process.hpp"
#include "base/bytes/sha256.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/json/text.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::sessions {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;

// What a chat's row shows of the worktree its run works in.
struct Shown {
  std::string cwd;
  std::string branch;
  std::string title;
};

std::string text_member(const json::Value& row, std::string_view key) {
  const auto* v = row.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The chat's row in a WatchChats item; none when the item does not list it.
std::optional<Shown> shown_in(const json::Value& item, std::string_view chat) {
  if (!item.is_array()) return std::nullopt;
  for (const auto& row : item.as_array())
    if (text_member(row, "id") == chat)
      return Shown{text_member(row, "cwd"), text_member(row, "branch"), text_member(row, "title")};
  return std::nullopt;
}

std::size_t entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The linked worktrees git lists for the repository, each with its branch
// ("" when detached).
std::map<std::string, std::string> linked_worktrees(const std::filesystem::path& repo) {
  std::map<std::string, std::string> out;
  std::istringstream lines(test::git_ok(repo, {"worktree", "list", "--porcelain"}));
  std::string folder;
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("worktree ")) {
      if (!first) out[line.substr(9)] = "";
      folder = first ? std::string() : line.substr(9);
      first = false;
    } else if (line.starts_with("branch refs/heads/") && !folder.empty()) {
      out[folder] = line.substr(18);
    }
  }
  return out;
}

struct WorktreeRunKill : ::testing::Test, apps::testing::RunningEngine {
  test::GitRepo repo{"proj"};
  std::filesystem::path worktrees = home.dir / "worktrees";

  WorktreeRunKill() {
    repo.commit("a.txt", "a\n");
    env["TESSARIN_WORKTREES_DIR"] = worktrees.string();
  }

  void kill_engine() {
    ::kill(engine->pid(), SIGKILL);
    engine->wait();
    client.reset();
  }

  // Every chat row a new WatchChats stream lists first, by id.
  std::map<std::string, Shown> listed() {
    const auto id = next_id++;
    client->send(id, "WatchChats", "null");
    const auto item = client->next_item(id, 30s);
    std::map<std::string, Shown> rows;
    if (item.is_array())
      for (const auto& row : item.as_array())
        rows[text_member(row, "id")] = *shown_in(item, text_member(row, "id"));
    client->cancel(id);
    return rows;
  }

  // Starts the engine and waits until the start has ended what the kill
  // cut of worktree creations (their notes are gone).
  void start_settled() {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto notes = home.data / "worktree-creations";
    (void)test::eventually([&] { return entries(notes) == 0; }, 120s);
    ASSERT_EQ(entries(notes), 0u) << engine->err();
  }
};

TEST_F(WorktreeRunKill, ARestartGivesBackTheWorktreeRowTheWindowWasShown) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const int after_ms : {100, 300, 600, 1000, 1500, 2000}) {
    SCOPED_TRACE("killed " + std::to_string(after_ms) + " ms after the row named the worktree");
    const std::string chat = "chat-" + std::to_string(after_ms);
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                 R"(","cwd":)" + json_quoted(repo.root().string()) +
                                 R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    const auto watch = next_id++;
    client->send(watch, "WatchChats", "null");
    const auto queued = call("QueueCommand", R"({"chatId":")" + chat +
                                                 R"(","command":{"kind":"run","messageId":"m-1","request":{"prompt":"tidy the parser","cwd":)" +
                                                 json_quoted(repo.root().string()) +
                                                 R"(,"sandbox":"workspace-write","harness":"mock","worktree":{"repoPath":)" +
                                                 json_quoted(repo.root().string()) + R"(,"base":"main"}}}})");
    ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;

    // The window sees the row move into the new worktree; what it shows
    // until the kill is what a restart must give back.
    const auto in_worktree = client->item_where(
        watch, [&](const json::Value& item) {
          auto row = shown_in(item, chat);
          return row && row->cwd.starts_with(worktrees.string());
        },
        120s);
    ASSERT_FALSE(in_worktree.is_null()) << engine->err();
    Shown shown = *shown_in(in_worktree, chat);
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms);
    for (auto now = std::chrono::steady_clock::now(); now < kill_at; now = std::chrono::steady_clock::now()) {
      auto got = client->item_within(std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - now));
      if (!got || got->first != watch) continue;
      if (auto row = shown_in(got->second, chat)) shown = *row;
    }
    kill_engine();

    ASSERT_NO_FATAL_FAILURE(start_settled());
    const auto rows = listed();
    ASSERT_TRUE(rows.contains(chat));
    const auto& restored = rows.at(chat);
    EXPECT_EQ(restored.cwd, shown.cwd);
    if (!shown.title.empty()) {
      EXPECT_EQ(restored.title, shown.title);
    }
    const auto on = linked_worktrees(repo.root());
    ASSERT_TRUE(on.contains(shown.cwd)) << "the worktree the window was shown is gone: " << shown.cwd;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(shown.cwd) / "a.txt"));
    // The row names the branch the worktree is on; a rename the kill cut
    // between git's and the row's leaves it on the title's branch.
    EXPECT_FALSE(restored.branch.empty());
    if (!shown.branch.empty() && restored.branch != shown.branch) {
      EXPECT_EQ(restored.branch, repos::branch_for_title(restored.title));
    }
    const auto& checked_out = on.at(shown.cwd);
    EXPECT_TRUE(checked_out == restored.branch || checked_out == repos::branch_for_title(restored.title))
        << checked_out << " vs " << restored.branch;

    // No worktree is left that nothing names.
    std::set<std::string> named;
    for (const auto& [id, row] : rows) named.insert(row.cwd);
    for (const auto& [folder, branch] : on) EXPECT_TRUE(named.contains(folder)) << folder << " on " << branch;
    for (std::filesystem::directory_iterator it(worktrees / "proj"), end; it != end; ++it)
      EXPECT_TRUE(named.contains(it->path().string())) << it->path();
  }
  stop();
}

TEST_F(WorktreeRunKill, AStartKeepsAWorktreeMadeForAChatOnlyWhereTheChatsStoredRowNamesIt) {
  // Two whole worktrees, as runs leave them between the creation and the
  // row: the one chat's row names its own, the other's row still names the
  // repository.
  const auto root = std::filesystem::canonical(repo.root());
  const auto start_commit = repo.git({"rev-parse", "HEAD"});
  const auto named = worktrees / "proj" / "calm-otter";
  const auto unnamed = worktrees / "proj" / "bold-lynx";
  for (const auto& [folder, branch] : {std::pair{named, "tessarin/calm-otter"}, std::pair{unnamed, "tessarin/bold-lynx"}})
    repo.git({"worktree", "add", "-q", "-b", branch, "--", folder.string(), "main"});
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& [chat, cwd] : {std::pair{"chat-named", named}, std::pair{"chat-unnamed", root}})
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" + device +
                                 R"(","cwd":)" + json_quoted(cwd.string()) + "}"),
              R"({"ok":true})");
  stop();
  const auto notes = home.data / "worktree-creations";
  std::filesystem::create_directories(notes);
  for (const auto& [chat, folder, branch] :
       {std::tuple{"chat-named", named, "tessarin/calm-otter"}, std::tuple{"chat-unnamed", unnamed, "tessarin/bold-lynx"}}) {
    const std::string note = R"({"repoPath":)" + json_quoted(root.string()) + R"(,"worktreePath":)" +
                             json_quoted(folder.string()) + R"(,"branch":")" + branch + R"(","startCommit":")" +
                             start_commit + R"(","repository":)" + json_quoted((root / ".git").string()) +
                             R"(,"newBranch":true,"chatId":")" + chat + R"("})";
    ASSERT_TRUE(fs::write_file_atomic(notes / (bytes::sha256_hex(folder.string()) + ".json"), note));
  }

  ASSERT_NO_FATAL_FAILURE(start_settled());
  const auto on = linked_worktrees(repo.root());
  EXPECT_TRUE(on.contains(named.string())) << engine->err();
  EXPECT_TRUE(std::filesystem::is_regular_file(named / "a.txt"));
  EXPECT_FALSE(on.contains(unnamed.string()));
  EXPECT_FALSE(std::filesystem::exists(unnamed));
  EXPECT_EQ(repo.git({"branch", "--format=%(refname:short)", "--list", "tessarin/*"}), "tessarin/calm-otter");
  const auto rows = listed();
  EXPECT_EQ(rows.at("chat-named").cwd, named.string());
  EXPECT_EQ(rows.at("chat-unnamed").cwd, root.string());
  stop();
}

}  // namespace
}  // namespace tessarin::engine::sessions
