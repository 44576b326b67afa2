// A fetch of every remote of a repository, one git per remote. `git fetch
// --all` hands each remote to a git of its own, which does not get the
// runner's --no-recurse-submodules and would follow the submodules that
// .gitmodules (work tree writes) asks it to, running what their own
// configuration names. A coroutine on the git runner, without state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/git/git_runner.hpp"

namespace tessarin::engine::git {

// Runs `git fetch <flags> <remote>` for each remote `git remote` lists, with
// `options` (confined: see GitTrust), every remote even after one failed;
// `options.time_limit` bounds them all together ("git fetch timed out after
// N s"). Fails when the remotes cannot be listed, a remote's name begins
// with "-", or a fetch could not run; otherwise the fetches' outputs one
// after another, as --all gives them: each failed remote's text followed by
// "error: could not fetch <remote>", and the exit status of the first that
// failed (an empty success when there is no remote).
rt::Awaitable<Result<GitOutput>> fetch_every_remote(std::filesystem::path folder, std::vector<std::string> flags,
                                                    GitOptions options);

}  // namespace tessarin::engine::git
