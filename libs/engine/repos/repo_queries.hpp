// The small repository queries that many parts of the engine share: the
// current branch, whether a local branch exists, whether a folder lies in a
// work tree, a working tree's top-level folder, git folder and checkout id,
// and a repository's branch list.
//
// Coroutines over the git runner (confined: nothing the checkout configures
// is run), each a local query within git_query_time_limit on the clock of
// its options. No shared state; safe to run any number at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/git/git_checkout.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/ref_reads.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos {

// The branch checked out in `folder`; "HEAD" when detached.
rt::Awaitable<Result<std::string>> current_branch(std::filesystem::path folder, git::GitOptions options);

// Whether refs/heads/<branch> exists; every failure (and a name git would
// read as an option) gives false.
rt::Awaitable<bool> ref_exists(std::filesystem::path folder, std::string branch, git::GitOptions options);

// Whether `folder` lies inside a git work tree; every failure gives false.
rt::Awaitable<bool> is_inside_work_tree(std::filesystem::path folder, git::GitOptions options);

// The checkout of the working tree that holds `folder`, read as
// `checkout_place` reads it: a plain folder is none.
rt::Awaitable<Result<git::GitCheckout>> git_root(const RepoContext& context, std::filesystem::path folder);
// The checkout `folder` names, as the bound check read it (`found`) or as
// `git_root` reads it now, and a local query's options with git pinned to
// it (its git folder and work tree, whatever a `.git` says later), and
// those of the gits that only read its refs, branches and HEAD, through its
// judged common folder whatever its `commondir` says later (ref_reads.hpp).
struct PinnedCheckout {
  git::GitCheckout checkout;
  git::GitOptions options;
  git::RefReads refs;
};
rt::Awaitable<Result<PinnedCheckout>> pinned_checkout(const RepoContext& context, std::string folder,
                                                      const api::DoorFindings& found);

// Branch names: the default branch first (origin's HEAD, else the current
// branch), then the local branches in git's order, then the remote branches
// (without their remote) that no local branch already names. Never "HEAD".
rt::Awaitable<Result<std::vector<std::string>>> list_branches(std::filesystem::path folder,
                                                             git::GitOptions options);

}  // namespace tessarin::engine::repos
