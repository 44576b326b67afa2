// The checkout that holds a folder, and its HEAD, as the repositories'
// callers find them: the in-process reading first (checkout_probe.hpp), on
// the blocking pool, and `git_root` wherever that reading leaves the answer
// to git.
//
// Coroutines over the repository context; no shared state; safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/checkout_probe.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

// `git_root` with the in-process reading first.
rt::Awaitable<Result<git::GitCheckout>> find_checkout(const RepoContext& context, std::filesystem::path folder);

// The checkout holding `folder` with its branch and HEAD commit: none when
// the folder is in no work tree or git cannot name its branch.
rt::Awaitable<std::optional<git::CheckoutHead>> find_checkout_head(const RepoContext& context, std::filesystem::path folder);
// The same from a `probe_checkout` of `folder` already made (in a job that
// had other work on the pool): git is asked only where the probe says so.
rt::Awaitable<std::optional<git::CheckoutHead>> checkout_head_after(const RepoContext& context, std::filesystem::path folder,
                                                                    git::CheckoutProbe probed);

}  // namespace tessarin::engine::repos
