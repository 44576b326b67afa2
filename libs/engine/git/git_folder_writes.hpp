// The gits that make, move or report where a repository's git folders lie,
// and what a git that makes or moves them writes of the common folder when
// it reads a frozen copy (frozen_config.hpp) in place of the real one.
//
// A new worktree's `worktree add --no-checkout` and a branch move (`branch
// -m`) look commits up, which in a partial clone fetches what is missing:
// they read the frozen copy, and their own writes are carried to the real
// folder, never left in the copy that is removed after them.
// - A branch move points each worktree's HEAD that names the branch at
//   the new name: the copy holds each as judged (the main worktree's at
//   its top, git reading it in the common folder; a linked one's in an
//   admin folder of the copy's own), and git rewrites it there.
// - A new worktree's admin folder is made in the copy's own `worktrees`
//   (a link there per admin folder of the real one, whose names git then
//   leaves), where no prune of the user's takes it away; it is then written
//   whole in the real `worktrees` (made if missing) under a name of its
//   own and renamed to a fresh `<name>-<n>` there, so that a prune beside
//   it never sees it half written, and the new worktree's `.git` file,
//   which names it through the copy, is written again naming the real one.
// - A branch is written in a tree of the copy's own: its `refs` and `logs`
//   are folders standing for the real ones (a link per real entry), and
//   so are the folders below them that hold the new branch (and a moved
//   one's old name), whose old ref is a copy of what was judged; the
//   packed refs are a copy too (git rewrites them through a lock that
//   follows a link). Git runs with its own git folder in the copy
//   (GIT_DIR, with the HEAD of the one it finds: git takes a repository's
//   refs from the folder its git folder names, never from GIT_COMMON_DIR),
//   so every ref file it creates, renames or deletes is the copy's.
// What was judged of the real folder (its HEADs, the moved branch's loose
// ref, the packed refs) is held by the engine, never read back from the
// copy, and the carry takes from git's run only what its command writes,
// checked against it: the branch's new ref (a move's at the commit the
// branch had), each HEAD git moved from the old name to the new, the one
// admin folder the new worktree's `.git` file names (only the files `worktree
// add` writes there, each as it must be), and for the packed refs the
// judged text without the moved branch's lines. Anything else in the copy
// (a file at its top, another admin folder, other packed refs' lines, a
// HEAD moved elsewhere) is left out and logged by name.
// The carry opens every real folder it writes through, each below the
// judged common folder one name at a time with no link followed (a missing
// one made as git makes it, 0777 less the umask), and takes every lock it
// writes under, checking that each file still holds what was judged, before
// it writes anything: a link met, a lock another holds or a file changed
// refuses the whole carry, naming it, and nothing is written. It then
// writes the new branch as git writes a ref (`<name>.lock`, renamed over
// the name, only where none is), the HEADs, the packed refs, removes the
// old loose ref and moves or appends the branch's reflog, in that order. A
// move runs with reflogs off and the old reflog out of git's sight: the
// carry renames the real one to the new name, so it gains no "renamed"
// line.
// A move is noted (branch_moves.hpp) just before the carry's first write,
// so that a start after a kill finishes or undoes it (cut_moves.hpp).
// In the engine every lock the carry takes in the repository is a link of a
// file staged beside it and noted first (noted_locks.hpp), so that a start
// after a kill frees a lock the kill left, and only that; the staged file
// and note go once the lock is renamed or let go. Where no notes are
// registered (tools, tests) the lock is made as git makes it. What git was
// writing through a freed lock is git's to do again: the kill left its
// command unanswered.
// Before such a git starts, `worktrees` and each folder of `refs/heads/…`
// and `logs/refs/heads/…` it writes the branch through is looked at
// already, so that a link there is refused early; the carry reaches
// `worktrees`, `refs` and `logs` one name at a time without following a
// link.
//
// `rev-parse` asked only for locations and `worktree list` read the live
// files: they read no object, so they fetch nothing, and start nothing a
// configuration names; and a copy cannot stand in for them, since with
// GIT_COMMON_DIR set git takes no `core.worktree` or `core.bare` from the
// common folder's configuration, so they would report another work tree
// than the repository has.
//
// Blocking calls, except where noted; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/git/frozen_config.hpp"

namespace tessarin::engine::git {

// Whether `args` (a git subcommand and its arguments) only reports where
// the git folders lie (above). Pure.
bool reports_git_folders(const std::vector<std::string>& args);

// Whether `args` makes or moves git folders (a new worktree, a branch
// move), and so needs the carrying above. Pure.
bool moves_git_folders(const std::vector<std::string>& args);

// What was judged of the real common folder before the git of `args`
// ran, held by the engine for its carry: never a file of the copy git
// runs on.
struct JudgedGitFolders {
  // The main worktree's HEAD (a move), the moved branch's loose ref where it
  // had one, and the packed refs where there were any.
  std::optional<std::string> head;
  std::optional<std::string> moved_ref;
  std::optional<std::string> packed_refs;
  // Each linked worktree's HEAD by its admin folder's name (a move).
  std::vector<std::pair<std::string, std::string>> worktree_heads;
};

// Before the git of `args` runs on `frozen`: refuses it when a folder of
// the common folder it writes through is not a real folder there (above),
// gives a new worktree's git the copy's own `worktrees`, and a branch's git
// the copy's own tree for the refs it writes and its own git folder there,
// whose HEAD is that of `git_dir` (the git folder git finds where it runs:
// a base of `HEAD` names the same commit), else names the new branch. The
// refusal names the folder to mend. What was judged, for the carry.
Result<JudgedGitFolders> prepare_git_folder_writes(const FrozenCommonDir& frozen, const std::vector<std::string>& args,
                                                   const std::optional<std::filesystem::path>& git_dir = std::nullopt);

// What the git of `args` is started with on `frozen` once its writes are
// prepared: the environment (its own git folder in the copy) and the
// switches before its subcommand. Nothing for any other git. Pure.
struct GitFolderWritesStart {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> switches;
};
GitFolderWritesStart git_folder_writes_start(const FrozenCommonDir& frozen, const std::vector<std::string>& args);

// Carries what the git of `args`, run in `folder`, wrote into the copy
// over to the real common folder, checked against `judged` (above): all of
// it, or, where a lock or a check fails, none. Failures name what could
// not be carried; a write that fails once the checks held ends the carry
// there, every HEAD still naming a branch that is there.
Result<void> carry_git_folder_writes(const FrozenCommonDir& frozen, const JudgedGitFolders& judged,
                                     const std::filesystem::path& folder, const std::vector<std::string>& args);

// The carry's own writes, for settling a move a kill cut (cut_moves.hpp),
// each below the judged `common` reached one name at a time with no link
// followed. `file` (a relative name, "refs/heads/x") under its lock while it
// holds `judged`: replaced by `bytes`, or removed where none; false, with
// nothing written, where it holds anything else or is missing.
Result<bool> rewrite_common_file(const std::filesystem::path& common, std::string_view file, std::string_view judged,
                                 const std::optional<std::string>& bytes);
// `from` renamed to `to` (its folders made as git makes them) only where no
// `to` is; false where `from` is missing or `to` is there.
Result<bool> rename_common_file(const std::filesystem::path& common, std::string_view from, std::string_view to);

}  // namespace tessarin::engine::git
