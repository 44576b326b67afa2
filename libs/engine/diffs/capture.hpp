// The capture of one checkout's uncommitted changes: a handful of git runs,
// one after another, read into the patch, the changed files with their line
// counts, the porcelain status and a checksum of the whole. Untracked files
// are folded in as synthetic "new file" diffs. Every output is bounded and
// whatever did not fit shows only as `truncated`.
//
// A capture given the engine's data folder leaves it out when the checkout
// holds it: git lists nothing below it and no file there is read, whatever
// link leads to it.
//
// A capture is one coroutine; it takes no lock (the discard holds the diff
// service's git lock around its captures). Untracked files are read on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/diffs/diff_files.hpp"
#include "engine/diffs/git_capped.hpp"
#include "engine/diffs/git_status.hpp"
#include "engine/repos/data_folder.hpp"

namespace tessarin::engine::diffs {

// Untracked content read into one capture, and the largest file read.
inline constexpr std::size_t untracked_budget = 3 * 1024 * 1024;

struct CheckoutDiff {
  std::string branch;  // "HEAD" when detached or unreadable
  std::string patch;
  std::vector<DiffFile> files;  // git's order, then the untracked files by path
  std::string checksum;
  std::vector<GitStatusEntry> status_entries;
  bool status_complete = true;
  std::optional<std::string> head_sha;  // absent before the first commit
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool truncated = false;
  // The raw status output the entries were read from: a discard acts on
  // exactly the paths of the picture it checked.
  std::string status_output;
};

// The three diff runs (names, counts, patch) against `revs` (a base, or an
// old and a new tree), limited to `pathspecs`, read into the files and the
// patch (cut at its cap and ended with `marker`). A run that fails because
// a work tree file was removed or rewritten under it (`tree_moved.hpp`)
// starts the three again, a bounded number of times after growing pauses
// on the call's clock; the last time the answer is what was read before
// that run, marked truncated, its patch only the marker. Any other failure
// of git is answered as it is.
struct DiffRuns {
  std::vector<DiffFile> files;
  std::string patch;
  bool truncated = false;
};
rt::Awaitable<Result<DiffRuns>> run_diffs(GitCall call, std::filesystem::path folder, std::vector<std::string> revs,
                                          std::string_view marker = truncation_marker,
                                          std::vector<std::string> pathspecs = {});

// The checkout's branch; "HEAD" when detached or unreadable.
rt::Awaitable<std::string> branch_or_head(const rt::Clock& clock, const env::Environment& env, std::filesystem::path folder);

// The checkout in `folder` against `base` (HEAD when absent; the empty tree
// before the first commit), without the data folder when one is given (it
// must outlive the capture). A base that begins with "-" is refused before
// git runs. At keep_filters the user's own content filters read the work
// tree (a check right after a write through them, which git compares by
// content until it rewrites its index in a later second).
rt::Awaitable<Result<CheckoutDiff>> capture_checkout_diff(const rt::Clock& clock, const env::Environment& env,
                                                          std::filesystem::path folder,
                                                          std::optional<std::string> base = std::nullopt,
                                                          const repos::DataFolder* data_folder = nullptr,
                                                          git::GitTrust trust = git::GitTrust::confined);

// The untracked files of one capture, given the paths git listed (in byte
// order): appends their entries to `files` and their synthetic diffs to
// `patch`, within the content budget. A path that leads into the fenced
// part of `data_folder` is left out. Blocking; returns whether anything
// was left out for the budget.
bool add_untracked_files(const std::filesystem::path& folder, const std::vector<std::string>& paths,
                         std::string& patch, std::vector<DiffFile>& files,
                         const repos::DataFolder* data_folder = nullptr);

}  // namespace tessarin::engine::diffs
