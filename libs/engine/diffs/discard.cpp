#include "engine/diffs/discard.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/diffs/diff_files.hpp"
#include "engine/diffs/git_capped.hpp"
#include "engine/repos/git_runner.hpp"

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

// Refusals that need the file system, before anything changes.
Result<void> check_paths(const std::filesystem::path& folder, const DiscardPaths& paths) {
  for (const auto& p : paths.untracked)
    if (is_directory_no_follow(folder / p)) return fail("cannot discard an untracked nested repository safely");
  for (const auto& p : paths.tracked)
    if (is_directory_no_follow(folder / p)) return fail("cannot discard submodule or directory changes safely");
  return {};
}

// Removes the folders that removed untracked files leave empty, up to (never
// including) the checkout's folder.
void prune_empty_parents(const std::filesystem::path& folder, const std::vector<std::string>& untracked) {
  for (const auto& p : untracked) {
    auto dir = (folder / p).parent_path();
    while (!dir.empty() && dir != folder && dir.native().size() > folder.native().size()) {
      std::error_code ec;
      if (!std::filesystem::remove(dir, ec) || ec) break;
      dir = dir.parent_path();
    }
  }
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
                                                     repos::GitTrust trust) {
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
      co_return fail("git discard failed (" + repos::git_exit_status_text(ran->raw_status) + ")");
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

  // The paths of the picture that was checked, not of a later listing.
  auto paths = paths_of(before->status_output);
  auto check = [folder, &paths] { return check_paths(folder, paths); };
  auto checked = co_await rt::run_blocking(std::move(check));
  if (!checked) co_return fail(std::move(checked.error()));

  if (!paths.tracked.empty()) {
    LOG_INFO(log_target, "diff-sync: discard restores tracked paths", {"checkout", folder.string()},
             {"paths", joined(paths.tracked)});
    auto fixed = repos::git_args("restore", "--source=" + *before->head_sha, "--staged", "--worktree");
    // The files come out as a checkout writes them: through the user's own
    // filters (Git LFS), never the repository's.
    auto restored = co_await run_git_pathspec_batches(clock, env, alone_children, folder, std::move(fixed), paths.tracked,
                                                      repos::GitTrust::keep_filters);
    if (!restored) co_return fail(std::move(restored.error()));
  }
  if (!paths.untracked.empty()) {
    LOG_INFO(log_target, "diff-sync: discard removes untracked paths", {"checkout", folder.string()},
             {"paths", joined(paths.untracked)});
    auto fixed = repos::git_args("clean", "-f");
    auto cleaned = co_await run_git_pathspec_batches(clock, env, alone_children, folder, std::move(fixed), paths.untracked);
    if (!cleaned) co_return fail(std::move(cleaned.error()));
    auto prune = [folder, untracked = paths.untracked] { prune_empty_parents(folder, untracked); };
    (void)co_await rt::run_blocking(std::move(prune));
  }

  // Read as the restore wrote the files: a filtered file is compared by its
  // content until git's index is a second newer than it.
  auto after = co_await capture_checkout_diff(clock, env, folder, std::nullopt, data_folder,
                                              repos::GitTrust::keep_filters);
  if (!after) co_return fail(std::move(after.error()));
  if (!after->files.empty() || !text::trim(after->patch).empty())
    co_return fail("some changes could not be discarded safely");
  co_return std::move(*after);
}

}  // namespace tessarin::engine::diffs
