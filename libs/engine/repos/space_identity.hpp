// The git identity of a space: whether its folder is a git working tree,
// the checkout id of that tree, the repository identity ("commit:<root>",
// "<host>/<owner>/<name>" or "local:<digest>", with ":<prefix>" for a
// folder below the top), and the GitHub repository that `origin` names. The
// hosting device writes them into the space's registry row, and groups the
// user's cloud projects of the same GitHub repository with a local clone.
//
// Coroutines on the git runner (confined). The registry's lock is taken only
// around reads and writes of rows, never across a git run; the replica's own
// signals (revision watch, unsent nudge) wake its followers after a write.
// Runs for one space must not overlap (its space task awaits each); runs for
// different spaces may.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::registry {
class RegistryDoc;
}

namespace tessarin::engine::repos {

// The registry replica as the space stamp reaches it; the workspace host
// implements it.
class SpaceRegistry {
public:
  virtual ~SpaceRegistry() = default;
  // This device's id: only its own spaces are stamped.
  virtual std::string device_id() const = 0;
  // Runs `fn` with the replica's lock held; a failure to reach the replica
  // is the error.
  virtual rt::Awaitable<Result<void>> with_doc(std::function<void(registry::RegistryDoc&)> fn) = 0;
};

// Checks the space's folder and writes what it found into the space's row.
// Every failure is logged and ends the run or degrades one value; the next
// trigger runs it all again.
rt::Awaitable<void> stamp_space_git_identity(const RepoContext& context, SpaceRegistry& registry,
                                             std::string space_id, std::filesystem::path folder);

// The repository identity of a folder known to be inside a working tree;
// an error when one of its git commands failed.
rt::Awaitable<Result<std::optional<std::string>>> repository_identity(const RepoContext& context,
                                                                      std::filesystem::path folder);

// The commit that HEAD names in `folder`; none when it names none (no
// commit yet). Errors: "git spawn failed: {}", "git rev-parse failed ({}): {}".
rt::Awaitable<Result<std::optional<std::string>>> head_commit(std::filesystem::path folder,
                                                              git::GitOptions options);

// The first line that is not empty once trimmed, trimmed.
std::optional<std::string> first_nonempty_line(std::string_view text);

}  // namespace tessarin::engine::repos
