// A branch move a kill (or a failed write) cut, finished or undone from its
// note (branch_moves.hpp) and what the repository holds now, so that the
// branch stands under one name with its reflog and every HEAD the move
// pointed at it names it.
//
// Finished wherever the new ref is there and the old one is gone or still
// names the noted commit: each noted HEAD still naming the old branch is
// pointed at the new one, the reflog renamed to the new name (its lines put
// before any the new name gained since), the old ref removed (loose, and
// its line of the packed refs). Undone where the old branch moved on since
// (the user's commit after the kill) while the new ref still names the
// noted commit (or is not there): each noted HEAD moved back, and the new
// ref removed with its reflog renamed back. Where both moved on, both are
// the user's and stay. Nothing else is touched: every write goes below the
// noted common folder, with no link followed, under git's lock
// (noted_locks.hpp), and only while the file holds what the move left
// there; a step done already is skipped, so a sweep cut in turn is settled
// again at the next start.
//
// The user's own git since the kill (a `branch -m`, a `checkout -b`) is
// left as the user made it, every step above skipped where a file no
// longer holds what the move left, and the answer is the branch the moved
// checkout's HEAD names now.
//
// Blocking; safe from any thread.
#pragma once

#include <string>

#include "base/error.hpp"
#include "engine/git/branch_moves.hpp"

namespace tessarin::engine::git {

// The branch the chat's row is to name: the one the moved checkout is on,
// or where its HEAD names none, the one the move ended on (its new name
// when finished, its old one when undone).
Result<std::string> settle_branch_move(const BranchMoveNote& move);

}  // namespace tessarin::engine::git
