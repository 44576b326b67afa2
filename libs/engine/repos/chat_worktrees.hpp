// Chat worktrees: a chat that works on its own branch gets a git worktree in
// the worktrees folder (<effective folder>/<repository name>/<name>, on the
// branch "tessarin/<name>", where a name is an adjective, "-" and a noun),
// and its branch takes a name made from the chat's title.
//
// add_git_worktree is a coroutine on the git runner; it reads the settings
// under their lock only while it computes the folder, never while git runs.
// The other functions are pure. Safe for concurrent use; creations in one
// repository run one at a time, each noted before git starts so that one a
// stop cuts is removed at the next start (worktree_creations.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "api/methods/door_findings.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos {

inline constexpr std::string_view branch_prefix = "tessarin/";

inline constexpr std::array<std::string_view, 16> worktree_adjectives = {
    "swift", "calm", "bright", "bold", "keen", "brave", "clever", "lucky",
    "quiet", "warm", "cool", "sharp", "gentle", "vivid", "amber", "cobalt"};
inline constexpr std::array<std::string_view, 16> worktree_nouns = {
    "otter", "harbor", "falcon", "cedar", "meadow", "tessarin", "delta", "ember",
    "lynx", "maple", "onyx", "quartz", "raven", "summit", "willow", "aspen"};

// The worktree name of one attempt's seed: the adjective at seed mod 16 and
// the noun at (seed div 31) mod 16.
std::string worktree_name_for_seed(std::uint64_t seed);

struct CreatedWorktree {
  std::string repo_path;  // the repository folder as given
  std::string path;       // the new worktree's folder
  std::string branch;
  std::string name;
  std::string checkout_id;
  friend bool operator==(const CreatedWorktree&, const CreatedWorktree&) = default;
};

// Creates a worktree of `repo` on a new branch from `base` (a branch or any
// revision; one that begins with "-" is refused). Refuses a worktrees folder
// inside the repository, and a worktree folder that would not lie inside the
// worktrees folder. A creation that fails part-way (git refused, its time
// ran out) removes what it made; a branch that was there before stays.
// Git reads `repo` in its checkout as the bound check read it (`found`), or
// as read now, pinned to it.
// `for_chat`: made for that chat's run, whose row is to name it. Its note
// then stays once the worktree is whole, until the row naming it is stored
// (`worktree_named`) or that failed (`remove_unnamed_worktree`); a stop
// before either leaves it to the next start, which keeps it only when the
// chat's stored row names it (worktree_creations.hpp).
rt::Awaitable<Result<CreatedWorktree>> add_git_worktree(const RepoContext& context, std::filesystem::path repo,
                                                        std::string base, api::DoorFindings found = {},
                                                        std::optional<std::string> for_chat = std::nullopt);

// The chat's row naming the worktree made for it is stored: its creation
// has ended.
rt::Awaitable<void> worktree_named(const RepoContext& context, CreatedWorktree made);

// The chat's row could not name the worktree made for it: the worktree
// goes as a cut creation does (kept, with a log line, once anyone changed
// it; left for the next start when git cannot tell).
rt::Awaitable<void> remove_unnamed_worktree(const RepoContext& context, CreatedWorktree made);

// "tessarin/" and the title in lower-case ASCII letters and digits, other
// runs as one "-", at most 48 characters; "tessarin/update" when nothing is
// left.
std::string branch_for_title(std::string_view title);

// Fails unless `target` lies strictly inside `base` once the parts of it that
// exist are resolved (links included): for checking a folder before anything
// is created in it or deleted from it. `base` need not exist.
Result<void> require_inside(const std::filesystem::path& base, const std::filesystem::path& target);

}  // namespace tessarin::engine::repos
