// The index a `git diff` of the engine's reads. Git's diff refreshes the
// index it compares the work tree with and writes it back under
// `index.lock`, whatever GIT_OPTIONAL_LOCKS says: a diff of the engine's
// would hold the lock against the user's own `git commit` while it hashes
// the changed files again, and one cut by the engine's death (or a dropped
// call, or its output cap) would leave the lock behind. So the diff is given
// a copy of the index (its times kept, as git's racy-file check compares
// them) in the git's own private folder, with that copy's lock taken
// beforehand: git reads the same entries, cannot take the lock, and skips
// the refresh without a word. Nothing is written in the user's git folder.
// Blocking calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tessarin::engine::repos {

// Whether git refreshes and writes the index for `args` though it only
// reads: a porcelain `diff`.
bool refreshes_index(const std::vector<std::string>& args);

// A copy of `index` in `folder` (a folder of the engine's own, which the
// copy and its taken lock go with) for GIT_INDEX_FILE; none when the
// checkout has no index (git then reads none either) or it is no regular
// file (a planted fifo is never read).
Result<std::optional<std::filesystem::path>> make_private_index(const std::filesystem::path& index,
                                                                const std::filesystem::path& folder);

}  // namespace tessarin::engine::repos
