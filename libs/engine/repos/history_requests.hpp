// ListGitHistory and SearchGitHistory: one page of a repository's commit
// graph (HEAD, every branch, remote branch and tag, in topological order,
// each commit with the refs that point at it), on the first page with the
// branch tips, the commit counts and how the current branch stands against
// its base; and one page of the commits that match a search. A checkout
// inside the engine's data folder is refused; neither reads any file.
//
// Coroutines over the git runner (local queries in the checkout of `cwd`,
// confined and pinned to it, on the context's clock: the checkout the bound
// check read when `found` holds it, else read here the same way); the git
// commands of one request run one after another. No shared state.
#pragma once

#include "api/methods/door_findings.hpp"
#include "api/repos/repo_params.hpp"
#include "api/repos/repo_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos {

// The page size of a request: 0 gives 1, above 200 gives 200.
std::uint64_t history_page_size(std::uint64_t limit);

rt::Awaitable<Result<api::GitHistoryPage>> list_git_history(const RepoContext& context,
                                                            api::ListGitHistoryParams params,
                                                            api::DoorFindings found = {});

rt::Awaitable<Result<api::GitHistoryPage>> search_git_history(const RepoContext& context,
                                                              api::SearchGitHistoryParams params,
                                                              api::DoorFindings found = {});

}  // namespace tessarin::engine::repos
