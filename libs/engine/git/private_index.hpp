// The index a `git diff` or `git status` of the engine's reads. Git's diff
// refreshes the index it compares the work tree with and writes it back
// under `index.lock`, whatever GIT_OPTIONAL_LOCKS says: a diff of the
// engine's would hold the lock against the user's own `git commit` while it
// hashes the changed files again, and one cut by the engine's death (or a
// dropped call, or its output cap) would leave the lock behind; a status
// with optional locks off refreshes in memory only, and hashes the same
// files again next time. So neither reads the user's index itself.
//
// Each reads a copy kept for its checkout in the engine's temporary folder
// (`diff-indexes-<pid>-<n>/<the index's name hashed>/index-<n>`), and git
// refreshes that copy and writes it back there, under that copy's own lock,
// as it would the real one: a tree whose files were rewritten with the
// bytes they had is hashed by the first diff, and the diffs after it of
// the same tree hash nothing again, as git's own second diff does. A copy
// is used only while the real index is byte for byte what it was copied
// from (with the index's times, which git's check of racily clean entries
// compares); once the index changed, the next diff copies it anew under a
// new name, and the diffs still reading the old copy finish on it, which
// goes once the last of them ended. Nothing is written in the user's git
// folder.
//
// A checkout's copies go with it: once its index is gone (its worktree or
// repository removed), at the end of its last reader, at the next use of
// another checkout's copy or once a git of the engine removed or pruned a
// worktree (`let_go_gone_kept_indexes`). At most `kept_indexes_at_once`
// checkouts keep copies: beyond them the least recently used goes, never
// one a diff still reads.
//
// Where no kept copy can be made, a diff reads a throwaway copy in its
// git's private folder, whose lock is taken beforehand so that git skips
// the refresh (`make_private_index`).
//
// Blocking calls, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::engine::git {

// Whether git refreshes the index for `args` though it only reads: a
// porcelain `diff` (which writes it back under its lock whatever
// GIT_OPTIONAL_LOCKS says) and a `status` (which writes it back only where
// it may take optional locks).
bool refreshes_index(const std::vector<std::string>& args);

// One diff's use of the kept copy of an index: the copy stays (and is
// not made anew under it) until the use ends.
class KeptIndex {
public:
  KeptIndex(std::filesystem::path copy, std::string entry, std::uint64_t generation);
  KeptIndex(KeptIndex&& other) noexcept;
  KeptIndex& operator=(KeptIndex&&) = delete;
  KeptIndex(const KeptIndex&) = delete;
  KeptIndex& operator=(const KeptIndex&) = delete;
  ~KeptIndex();

  // For GIT_INDEX_FILE.
  const std::filesystem::path& path() const noexcept { return copy_; }

private:
  std::filesystem::path copy_;
  std::string entry_;
  std::uint64_t generation_ = 0;
};

// The kept copy of `index` (the real one, as git finds it) for a diff, in
// the engine's temporary folder of `env`'s data folder: the one kept while
// `index` holds the bytes it was copied from, else a copy made now. None
// when the checkout has no index (git then reads none either) or it is no
// regular file (a planted fifo is never read).
Result<std::optional<KeptIndex>> use_kept_index(const std::filesystem::path& index, const env::Environment& env);

inline constexpr std::size_t kept_indexes_at_once = 16;

// The copies of checkouts whose index is gone removed, but those a diff
// still reads (they go with their last reader).
void let_go_gone_kept_indexes();

// A throwaway copy of `index` in `folder` (a folder of the engine's own,
// which the copy and its taken lock go with) for GIT_INDEX_FILE; none as
// for use_kept_index, or when the name is taken.
Result<std::optional<std::filesystem::path>> make_private_index(const std::filesystem::path& index,
                                                                const std::filesystem::path& folder);

}  // namespace tessarin::engine::git
