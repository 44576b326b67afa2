// The notes of branch moves under way, so that a move a kill cut is
// finished or undone at the next start, and the chat whose row names the
// branch is stamped with the branch its checkout is on once settled (the
// name the move ended on, unless the user renamed it or checked out
// another since).
//
// The engine moves a branch at a chat's first turn (its "tessarin/" worktree
// branch renamed after the title). The one who runs the move and stamps
// the row expects it (`expect`); the carry of git's ref writes
// (git_folder_writes.hpp) notes it in `branch-moves/` of the data folder
// just before its first write into the repository, with what it judged:
// the common folder, the branch's ref, and each HEAD it points at the new
// name. The note goes once the move and the row's stamp are both done.
//
// A start, before any git runs, settles each note a dead engine left
// (cut_moves.hpp: finished from what the disk shows, or undone where
// finishing would lose what the user did since) and keeps the note until
// the sessions stamp the chat's row, once the registry is open (`settled`,
// `forget`).
//
// Safe from any thread; `note`, `sweep` and `forget` block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::git {

// A HEAD the move points at the new name: its file below the common folder
// ("HEAD", "worktrees/<id>/HEAD"), what it held and what the move writes.
struct MovedHeadNote {
  std::string file;
  std::string before;
  std::string after;
  friend bool operator==(const MovedHeadNote&, const MovedHeadNote&) = default;
};
TESSARIN_JSON_RECORD(MovedHeadNote, "MovedHeadNote",
  (file, "file", required),
  (before, "before", required),
  (after, "after", required));

struct BranchMoveNote {
  // The chat whose row names the branch.
  std::string chat_id;
  // The checkout git moved it in, as the mover named it.
  std::string folder;
  // The common folder judged for the move, which every write goes below.
  std::string common;
  std::string old_branch;
  std::string new_branch;
  // The ref's bytes as git wrote the new one: the branch's commit.
  std::string ref;
  std::vector<MovedHeadNote> heads;
  std::int64_t pid = 0;  // the engine that moves it
  std::uint64_t start_ticks = 0;
  friend bool operator==(const BranchMoveNote&, const BranchMoveNote&) = default;
};
TESSARIN_JSON_RECORD(BranchMoveNote, "BranchMoveNote",
  (chat_id, "chatId", required),
  (folder, "folder", required),
  (common, "common", required),
  (old_branch, "oldBranch", required),
  (new_branch, "newBranch", required),
  (ref, "ref", required),
  (heads, "heads", defaulted),
  (pid, "pid", required),
  (start_ticks, "startTicks", required));

// A note whose move is settled, and the branch the chat's row is to name.
struct SettledMove {
  std::filesystem::path note;
  std::string chat_id;
  std::string branch;
};

class BranchMoves {
  struct Expectation;

public:
  // The notes in `folder`; `env` may name a step to cut moves at (below).
  BranchMoves(std::filesystem::path folder, const env::Environment& env);

  // A move of `old_branch` to `new_branch` in `folder` that the caller runs
  // and whose chat row it stamps, for as long as it is held.
  class Expected {
  public:
    Expected(std::shared_ptr<BranchMoves> owner, std::shared_ptr<Expectation> expectation);
    Expected(Expected&&) noexcept = default;
    Expected& operator=(Expected&&) = delete;
    ~Expected();
    // The note the carry wrote, and where; none before its first write.
    std::optional<std::pair<std::filesystem::path, BranchMoveNote>> noted() const;

  private:
    std::shared_ptr<BranchMoves> owner_;
    std::shared_ptr<Expectation> expectation_;
  };
  static Expected expect(std::shared_ptr<BranchMoves> moves, std::string folder, std::string old_branch,
                         std::string new_branch, std::string chat_id);

  // The carry, before its first write: `move` (its chat and process filled
  // in here) noted where someone expects it, else nothing. A failure means
  // nothing may be written.
  Result<void> note(const std::string& folder, BranchMoveNote move);

  // At the start, with none of this engine's gits running: each note a
  // dead engine left, its move settled; kept for `settled`. A note whose
  // repository is gone is dropped.
  void sweep();
  // What the start settled, taken once (the row stamps).
  std::vector<SettledMove> settled();
  // The note of a settled move whose row is stamped.
  static void forget(const std::filesystem::path& note);

  // Test-only: the engine is killed (SIGKILL) once a move reaches the step
  // TESSARIN_TEST_CUT_BRANCH_MOVE names ("noted", "new-ref", "main-head",
  // "packed-refs", "worktree-heads", "old-ref", "reflog", "carried",
  // "stamped"), as a crash there would cut it.
  void reached(std::string_view step) const;

private:
  std::filesystem::path folder_;
  std::optional<std::string> cut_at_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Expectation>> expected_;
  std::vector<SettledMove> settled_;
  std::uint64_t next_id_ = 0;
};

// The notes the carry writes its moves' notes to: set by the repositories
// service while it runs (the context owns them); none for tools and tests.
void set_branch_moves(std::shared_ptr<BranchMoves> moves);
std::shared_ptr<BranchMoves> branch_moves();
// `branch_moves()->reached(step)` where there are notes.
void branch_move_reached(std::string_view step);

}  // namespace tessarin::engine::git
