// The diffs that compare two trees rather than the working tree: one
// commit against its parent, and a chat's working tree now against the
// snapshot taken when its last turn began; with the revision lookups they
// need. Revisions from a caller are checked before git sees them.
//
// Free coroutines; any number may run at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/diffs/turn_snapshot.hpp"

namespace tessarin::engine::diffs {

// A branch, ref or object id from a caller: refused when it is empty,
// begins with "-", or holds what only revision expressions and options use
// (white space, control characters, ~ ^ : ? * [ \, "..", "@{").
Result<void> check_revision(std::string_view revision);

// The merge base of `base` and HEAD: "no merge base with <base>" when none.
rt::Awaitable<Result<std::string>> merge_base(const rt::Clock& clock, const env::Environment& env,
                                              std::filesystem::path folder, std::string base);

// The commit's first parent, or the empty tree (a root commit, or a commit
// git cannot find).
rt::Awaitable<std::string> parent_or_empty_tree(const rt::Clock& clock, const env::Environment& env,
                                                std::filesystem::path folder,
                                                std::string commit);

// What one commit changed, without the data folder when one is given.
rt::Awaitable<Result<CheckoutDiff>> commit_diff(const rt::Clock& clock, const env::Environment& env,
                                                std::filesystem::path folder,
                                                std::string commit, const repos::DataFolder* data_folder = nullptr);

// What changed since `baseline` was taken: a fresh snapshot (in a store that
// reads the baseline's) against it, without the place's data folder. The
// fresh snapshot is returned too, for readers of the new side.
struct TurnDiff {
  CheckoutDiff diff;
  TurnSnapshot fresh;
};
rt::Awaitable<Result<TurnDiff>> turn_diff(SnapshotPlace place, std::filesystem::path folder, TurnSnapshot baseline);

// The blob at `revision:path`, up to 2 MiB (cut beyond), read through the
// snapshot's store when one is given.
rt::Awaitable<Result<CappedOutput>> cat_file_blob(const rt::Clock& clock, const env::Environment& env,
                                                  std::filesystem::path folder,
                                                  std::string revision, std::string path,
                                                  const SnapshotStore* store = nullptr);

}  // namespace tessarin::engine::diffs
