// The ref requests: ListRefs (the branches with the one checked out and the
// linked worktree each is checked out in), SwitchRef (check out a local
// branch, a branch of origin as a new tracking branch, or any other ref) and
// FetchAll (fetch every remote).
//
// Coroutines over the git runner; the git commands of one request run one
// after another. No shared state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/repos/repo_params.hpp"
#include "api/methods/door_findings.hpp"
#include "api/repos/repo_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos {

// Branch name to the linked worktree it is checked out in, from
// "worktree list --porcelain" (the main working tree never counts).
std::map<std::string, std::string> worktree_branches(std::string_view porcelain);

// Both run in the checkout `repo_path` names, as the bound check read it
// (`found`) or as read now, with git pinned to it.
rt::Awaitable<Result<std::vector<api::BranchEntry>>> list_refs(const RepoContext& context, std::string repo_path,
                                                              api::DoorFindings found = {});

// The branch current after the switch; empty when HEAD is detached. The ref
// always goes before a "--", so a file of the same name is never taken for
// a path whose changes a checkout throws away; one that begins with "-" is
// refused before git runs.
rt::Awaitable<Result<std::string>> switch_ref(const RepoContext& context, api::SwitchRefParams params,
                                              api::DoorFindings found = {});

rt::Awaitable<Result<void>> fetch_all(const RepoContext& context, std::string repo_path);

}  // namespace tessarin::engine::repos
