// Throwing away every uncommitted change of a checkout after the user
// confirmed the diff that was shown: refused unless the working tree is
// exactly that diff (same checksum) and can be restored safely; then the
// tracked paths are restored from HEAD, the untracked ones removed (each
// only while it is the entry that stood there at the check: one the user
// moved or wrote onto its name since is kept) with the folders they leave
// empty (reached beneath the checkout, never through a link), and the
// result proved by a capture that shows nothing.
//
// The caller holds the checkout's folder against the writers and the diff
// service's git lock from before the checking capture to the end (a save
// that lands after the check would otherwise be restored away unseen), and
// the restore acts only on the paths of the picture that was checked, never
// on a second listing: a file that appears after the check is not touched.
// Every removed and restored path is logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/git/git_runner.hpp"
#include "harness/process/alone_children.hpp"

namespace tessarin::engine::diffs {

// The capture after the discard, or the refusal ("cannot discard changes
// before the first commit", "cannot safely discard a partial diff
// snapshot", "working tree changed since the confirmation was opened",
// "cannot safely discard a truncated working-tree status", "cannot discard
// an untracked nested repository safely", "cannot discard submodule or
// directory changes safely", "kept what changed since the confirmation was
// opened: <paths>", "some changes could not be discarded safely")
// or git's failure. With a data folder, the captures leave it out, so the
// discard never touches it. Its restoring gits finish alone under
// `alone_children`, which holds the checkout while one runs.
rt::Awaitable<Result<CheckoutDiff>> discard_checkout_changes(const rt::Clock& clock, const env::Environment& env,
                                                             harness::process::AloneChildren& alone_children,
                                                             std::filesystem::path folder,
                                                             std::string expected_checksum,
                                                             const repos::DataFolder* data_folder = nullptr);

// Paths cut into batches whose lengths (plus one each) stay within 16,384
// bytes; a longer path is a batch of its own.
inline constexpr std::size_t pathspec_batch_bytes = 16384;
std::vector<std::vector<std::string>> pathspec_batches(const std::vector<std::string>& paths);

// One git run per batch: `fixed`, "--", the batch's paths, read literally
// (no glob, no magic), at `trust`. The first failing batch ends it.
rt::Awaitable<Result<void>> run_git_pathspec_batches(const rt::Clock& clock, const env::Environment& env,
                                                     harness::process::AloneChildren& alone_children,
                                                     std::filesystem::path folder,
                                                     std::vector<std::string> fixed, std::vector<std::string> paths,
                                                     git::GitTrust trust = git::GitTrust::confined);

}  // namespace tessarin::engine::diffs
