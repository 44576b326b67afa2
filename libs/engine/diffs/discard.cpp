#include "engine/diffs/discard.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs/regular_file.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/diffs/diff_files.hpp"
#include "engine/diffs/git_capped.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::engine::diffs {

namespace {

constexpr std::string_view log_target = "tessarin_engine::diff_sync";

struct DiscardPaths {
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
};

DiscardPaths paths_of(std::string_view status) {
  DiscardPaths out;
  auto records = split_nul(status);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto record = records[i];
    if (record.size() < 4 || record[2] != ' ') continue;
    auto xy = record.substr(0, 2);
    std::string path(record.substr(3));
    if (xy == "!!") continue;
    if (xy == "??") {
      out.untracked.push_back(std::move(path));
      continue;
    }
    out.tracked.push_back(std::move(path));
    if ((xy.find('R') != std::string_view::npos || xy.find('C') != std::string_view::npos) && i + 1 < records.size()) {
      out.tracked.emplace_back(records[i + 1]);
      ++i;
    }
  }
  for (auto* list : {&out.tracked, &out.untracked}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return out;
}

bool is_directory_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What stood at an untracked path as the discard was confirmed; absent when
// nothing did.
using Confirmed = std::optional<struct stat>;

// Refusals that need the file system, before anything changes; then what
// stands at each untracked path, which is all the clean may remove.
Result<std::vector<Confirmed>> check_paths(const std::filesystem::path& folder, const DiscardPaths& paths) {
  for (const auto& p : paths.untracked)
    if (is_directory_no_follow(folder / p)) return fail("cannot discard an untracked nested repository safely");
  for (const auto& p : paths.tracked)
    if (is_directory_no_follow(folder / p)) return fail("cannot discard submodule or directory changes safely");
  std::vector<Confirmed> confirmed;
  confirmed.reserve(paths.untracked.size());
  for (const auto& p : paths.untracked) {
    struct stat st {};
    confirmed.push_back(::lstat((folder / p).c_str(), &st) == 0 ? Confirmed(st) : std::nullopt);
  }
  return confirmed;
}

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool unchanged(const struct stat& confirmed, const struct stat& now) {
  return same_entry(confirmed, now) && confirmed.st_ctim.tv_sec == now.st_ctim.tv_sec &&
         confirmed.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

enum class Cleaned { removed, gone, kept };

// The names a path below the checkout is made of, one per folder and the
// last one.
std::vector<std::string> names_of(const std::string& path) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    auto end = std::min(path.find('/', at), path.size());
    names.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// Removes one untracked path while it is still the entry that was
// confirmed. The entry is first renamed aside (to a name that is shown and
// never swept) so that what is removed is exactly what was looked at: one
// the user moved or wrote onto the name since is put back and kept.
Cleaned clean_one(int root, const std::string& path, const struct stat& confirmed) {
  auto names = names_of(path);
  const auto name = names.back();
  names.pop_back();
  auto dir = fs::open_folder_beneath(root, names);
  if (!dir) return dir.error().kind == fs::FolderFailure::missing ? Cleaned::gone : Cleaned::kept;
  struct stat now {};
  if (::fstatat(dir->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Cleaned::gone : Cleaned::kept;
  if (!unchanged(confirmed, now)) return Cleaned::kept;
  const auto aside = files::temp_rename_name();
  if (::renameat2(dir->get(), name.c_str(), dir->get(), aside.c_str(), RENAME_NOREPLACE) != 0)
    return errno == ENOENT ? Cleaned::gone : Cleaned::kept;
  struct stat taken {};
  if (::fstatat(dir->get(), aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, taken) &&
      ::unlinkat(dir->get(), aside.c_str(), 0) == 0)
    return Cleaned::removed;
  if (::renameat2(dir->get(), aside.c_str(), dir->get(), name.c_str(), RENAME_NOREPLACE) != 0)
    LOG_WARN(log_target, "diff-sync: discard left an entry it did not confirm under a passing name",
             {"path", text::decode_lossy(path)}, {"as", aside});
  return Cleaned::kept;
}

// Removes the folders that the removed untracked paths leave empty, up to
// (never including) the checkout's folder `root`. Each folder is reached
// beneath the root one name at a time without following a link, and only
// an empty folder is removed: a link or a file put on the way since the
// clean stops the climb there, so nothing outside the checkout is touched.
void prune_empty_parents(int root, const std::vector<std::string>& removed) {
  for (const auto& path : removed) {
    auto names = names_of(path);
    names.pop_back();
    while (!names.empty()) {
      const auto name = names.back();
      names.pop_back();
      auto above = fs::open_folder_beneath(root, names);
      if (!above || ::unlinkat(above->get(), name.c_str(), AT_REMOVEDIR) != 0) break;
    }
  }
}

// Removes the untracked paths that still hold what was confirmed, and the
// folders only they filled; gives the ones kept because something else
// stands there now.
std::vector<std::string> clean_confirmed(const std::filesystem::path& folder, const std::vector<std::string>& untracked,
                                         const std::vector<Confirmed>& confirmed) {
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  auto root = fs::open_folder(folder);
  for (std::size_t i = 0; i < untracked.size(); ++i) {
    if (!confirmed[i]) continue;
    const auto cleaned = root ? clean_one(root->get(), untracked[i], *confirmed[i]) : Cleaned::kept;
    if (cleaned == Cleaned::kept) kept.push_back(untracked[i]);
    if (cleaned == Cleaned::removed) removed.push_back(untracked[i]);
  }
  if (root) prune_empty_parents(root->get(), removed);
  return kept;
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += text::decode_lossy(p);
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> pathspec_batches(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> batches;
  std::size_t size = 0;
  for (const auto& path : paths) {
    if (batches.empty() || (!batches.back().empty() && size + path.size() + 1 > pathspec_batch_bytes)) {
      batches.emplace_back();
      size = 0;
    }
    batches.back().push_back(path);
    size += path.size() + 1;
  }
  return batches;
}

rt::Awaitable<Result<void>> run_git_pathspec_batches(const rt::Clock& clock, const env::Environment& env,
                                                     harness::process::AloneChildren& alone_children,
                                                     std::filesystem::path folder,
                                                     std::vector<std::string> fixed, std::vector<std::string> paths,
                                                     git::GitTrust trust) {
  auto batches = pathspec_batches(paths);
  for (auto& batch : batches) {
    std::vector<std::string> args = fixed;
    args.emplace_back("--");
    args.insert(args.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    // Every path names only itself: no glob, no ":(magic)". Each run goes
    // to its end even when the engine dies: cut, it would leave the index
    // locked and a file half restored.
    GitCall call{clock, env, GitEnv{{"GIT_LITERAL_PATHSPECS", "1"}}};
    call.finishes_alone = true;
    call.trust = trust;
    call.alone_children = &alone_children;
    auto ran = co_await run_git_outcome(folder, std::move(args), std::move(call));
    if (!ran) co_return fail("git spawn failed: " + ran.error().message());
    if (!ran->success) {
      auto err = git_error_text(ran->err);
      if (!err.empty()) co_return fail(Error::git(err));
      co_return fail("git discard failed (" + git::git_exit_status_text(ran->raw_status) + ")");
    }
  }
  co_return Result<void>{};
}

rt::Awaitable<Result<CheckoutDiff>> discard_checkout_changes(const rt::Clock& clock, const env::Environment& env,
                                                             harness::process::AloneChildren& alone_children,
                                                             std::filesystem::path folder,
                                                             std::string expected_checksum,
                                                             const repos::DataFolder* data_folder) {
  auto before = co_await capture_checkout_diff(clock, env, folder, std::nullopt, data_folder);
  if (!before) co_return fail(std::move(before.error()));
  if (!before->head_sha) co_return fail("cannot discard changes before the first commit");
  if (before->truncated) co_return fail("cannot safely discard a partial diff snapshot");
  if (before->checksum != expected_checksum) co_return fail("working tree changed since the confirmation was opened");
  if (!before->status_complete) co_return fail("cannot safely discard a truncated working-tree status");

  // The paths of the picture that was checked, not of a later listing, and
  // the untracked entries as they stood then.
  auto paths = paths_of(before->status_output);
  auto check = [folder, &paths] { return check_paths(folder, paths); };
  auto checked = co_await rt::run_blocking(std::move(check));
  if (!checked) co_return fail(std::move(checked.error()));
  auto confirmed = std::move(*checked);

  if (!paths.tracked.empty()) {
    LOG_INFO(log_target, "diff-sync: discard restores tracked paths", {"checkout", folder.string()},
             {"paths", joined(paths.tracked)});
    auto fixed = git::git_args("restore", "--source=" + *before->head_sha, "--staged", "--worktree");
    // The files come out as a checkout writes them: through the user's own
    // filters (Git LFS), never the repository's.
    auto restored = co_await run_git_pathspec_batches(clock, env, alone_children, folder, std::move(fixed), paths.tracked,
                                                      git::GitTrust::keep_filters);
    if (!restored) co_return fail(std::move(restored.error()));
  }
  std::vector<std::string> kept;
  if (!paths.untracked.empty()) {
    LOG_INFO(log_target, "diff-sync: discard removes untracked paths", {"checkout", folder.string()},
             {"paths", joined(paths.untracked)});
    // By what stands there, not by name: git's clean would remove whatever
    // the user put there since.
    auto clean = [folder, untracked = paths.untracked, confirmed = std::move(confirmed)] {
      return clean_confirmed(folder, untracked, confirmed);
    };
    auto cleaned = co_await rt::run_blocking(std::move(clean));
    if (!cleaned) co_return fail(std::move(cleaned.error()));
    kept = std::move(*cleaned);
  }

  // Read as the restore wrote the files: a filtered file is compared by its
  // content until git's index is a second newer than it.
  auto after = co_await capture_checkout_diff(clock, env, folder, std::nullopt, data_folder,
                                              git::GitTrust::keep_filters);
  if (!after) co_return fail(std::move(after.error()));
  if (!kept.empty())
    co_return fail("kept what changed since the confirmation was opened: " + joined(kept));
  if (!after->files.empty() || !text::trim(after->patch).empty())
    co_return fail("some changes could not be discarded safely");
  co_return std::move(*after);
}

}  // namespace tessarin::engine::diffs
