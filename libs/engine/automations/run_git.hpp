// The git commands of automation runs, through the engine's confined git
// runner: refs and commits that came from events or definitions are checked
// first and follow "--end-of-options".
//
// Coroutines without shared state; the time limits run on the given clock
// and git starts from the given environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "api/automations/automation_run.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::automations {

// A commit id (40 hexadecimal digits), or a ref name git accepts that does
// not begin with "-".
Result<void> check_run_ref(std::string_view ref);

// The commit `ref` names in `folder`, trimmed; git's error text otherwise.
rt::Awaitable<Result<std::string>> resolve_commit(std::filesystem::path folder, std::string ref,
                                                  std::chrono::seconds limit, const rt::Clock& clock,
                                                  const env::Environment& env);
// "git fetch --quiet origin <ref>"; the outcome is not looked at.
rt::Awaitable<void> fetch_ref(std::filesystem::path folder, std::string ref, const rt::Clock& clock,
                              const env::Environment& env);

}  // namespace tessarin::engine::automations

namespace tessarin::engine::automations {

// The summary of "git diff --shortstat": files, insertions, deletions.
api::automations::DiffStat parse_shortstat(std::string_view text);

// What a run changed in `folder` since `base_sha`: the diff's counts plus
// untracked files; none when the diff cannot be read.
rt::Awaitable<std::optional<api::automations::DiffStat>> count_changes(std::filesystem::path folder,
                                                                       std::string base_sha, const rt::Clock& clock,
                                                                       const env::Environment& env);

// A run's worktree may go: nothing uncommitted and no commit past `base_sha`.
// Every doubt (a failed command, an unknown base) keeps it.
rt::Awaitable<bool> worktree_is_clean(std::filesystem::path folder, std::optional<std::string> base_sha,
                                      const rt::Clock& clock, const env::Environment& env);

}  // namespace tessarin::engine::automations
