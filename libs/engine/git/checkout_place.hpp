// Where a folder's checkout lies on disk: the one reading of it, made once
// per call by whoever first needs it (the bound check, else the arm) and
// handed on, so that the folder judged is the folder git then works in.
//
// A folder is in a checkout only when the repository that holds it is an
// ordinary one: its work tree encloses the folder and the work tree's own
// `.git` leads to its git folder (the top level's `.git` folder; a linked
// worktree whose git folder names that `.git` back; a git folder of its own
// kept elsewhere, a submodule's or a separate one; a `.git` link counts as a
// `.git` file naming where it leads). A git folder that names
// a common one (`commondir`) counts only as a linked worktree's, kept in that
// common folder's "worktrees": any other would borrow another repository's
// objects and refs. Anything else is the
// plain folder it is: no repository, a bare one, one git refuses (another
// user's), a `.git` that moves the work tree elsewhere (`core.worktree`) or
// names another work tree's own `.git` or linked worktree, and a folder
// inside a git folder.
//
// libgit2 reads the place; a repository it cannot read (a format version
// that asks for extensions: a partial clone, worktreeConfig, sha256 objects)
// git itself reads, confined, and the same rules judge its answer. Git then
// runs pinned to the place (`pinned_env`): it reads that git folder and that
// work tree whatever a `.git` found on the way says by then.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "api/methods/door_findings.hpp"
#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::git {

// The root is canonical: the checkout's top level, or the plain folder
// itself (as given when it does not exist).
using CheckoutPlace = api::DiskPlace;

// Reads the file system on the blocking pool, and may run git on `clock`
// from `env`.
rt::Awaitable<CheckoutPlace> checkout_place(std::filesystem::path folder, const rt::Clock& clock,
                                            env::Environment env);

// The format version of the repository git would find from `folder`; none
// when there is none. Blocking. Read before libgit2 opens a repository: at
// version 1 libgit2 1.5 checks the extensions with a pattern walk that
// leaks, and refuses most of them anyway.
std::optional<int> repository_format_version(const std::filesystem::path& folder);

// The common git folder that `git_dir` names (`commondir`), canonical; the
// git folder itself when it names none. Blocking.
std::filesystem::path common_git_dir(const std::filesystem::path& git_dir);

// Whether `root` with the git folder `git_dir` (both canonical) is an
// ordinary checkout of `folder` (canonical), as above. Blocking.
bool ordinary_checkout(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const std::filesystem::path& git_dir);
// The same with the common folder `git_dir` names already read (canonical),
// so that what is judged is the one folder the caller then hands on.
bool ordinary_checkout(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const std::filesystem::path& git_dir, const std::filesystem::path& common);

// The git folder `root`'s own `.git` leads to, canonical: the `.git` folder,
// the folder a `.git` link leads to, or the one a `.git` file's "gitdir:"
// names (relative to `root`). None for anything else. Blocking.
std::optional<std::filesystem::path> named_git_dir(const std::filesystem::path& root);

// The linked worktrees of the repository whose top level is `project`
// (canonical), as its git lists them: a git folder in its "worktrees" that
// names a work tree back, whose `.git` leads to that git folder and which
// makes an ordinary checkout. Their canonical top levels; none when
// `project` is no ordinary checkout of a repository of its own. Blocking.
std::vector<std::filesystem::path> linked_worktrees(const std::filesystem::path& project);

// `base` with git pinned to the checkout: GIT_DIR and GIT_WORK_TREE, which
// no discovery, `.git` file or `core.worktree` overrides, and, when given,
// GIT_COMMON_DIR naming the common folder judged with them, so that no git
// of the call reads the git folder's `commondir` again.
env::Environment pinned_env(const env::Environment& base, const std::filesystem::path& root,
                            const std::filesystem::path& git_dir, const std::filesystem::path& common_dir = {});

}  // namespace tessarin::engine::git
