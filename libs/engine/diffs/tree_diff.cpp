#include "engine/diffs/tree_diff.hpp"

#include "base/text/utf8.hpp"
#include "engine/repos/git_runner.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::diffs {

namespace {

constexpr std::string_view older_marker = "\n# Talvo diff truncated\n";

std::vector<std::string> tree_args(std::vector<std::string> head, const std::string& old_rev,
                                   const std::string& new_rev) {
  head.push_back(old_rev);
  head.push_back(new_rev);
  head.emplace_back("--");
  return head;
}

// The three runs between OLD and NEW and the record built from them.
rt::Awaitable<Result<CheckoutDiff>> diff_trees(const rt::Clock* clock, std::filesystem::path folder,
                                               std::string old_rev, std::string new_rev, GitEnv env,
                                               std::string branch, std::string head, std::string_view marker) {
  const GitCall call{clock, std::move(env)};
  auto names_args = tree_args(repos::git_args("diff", "--name-status", "-z", "--find-renames"), old_rev, new_rev);
  auto counts_args = tree_args(repos::git_args("diff", "--numstat", "-z", "--find-renames"), old_rev, new_rev);
  auto patch_args = tree_args(
      repos::git_args("diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3"), old_rev, new_rev);
  auto names = co_await run_git_capped(folder, std::move(names_args), names_cap, call);
  if (!names) co_return fail(std::move(names.error()));
  auto counts = co_await run_git_capped(folder, std::move(counts_args), names_cap, call);
  if (!counts) co_return fail(std::move(counts.error()));
  auto patch = co_await run_git_capped(folder, std::move(patch_args), patch_cap, call);
  if (!patch) co_return fail(std::move(patch.error()));
  CheckoutDiff diff;
  diff.branch = std::move(branch);
  diff.files = parse_name_status(names->bytes);
  apply_numstat(diff.files, counts->bytes);
  diff.patch = finish_patch(patch->bytes, patch->truncated, marker);
  diff.truncated = names->truncated || counts->truncated || patch->truncated;
  diff.additions = total_additions(diff.files);
  diff.deletions = total_deletions(diff.files);
  diff.checksum = diff_checksum(diff.branch, head, diff.patch, files_json(diff.files), diff.truncated);
  if (!head.empty()) diff.head_sha = std::move(head);
  co_return diff;
}

rt::Awaitable<std::string> branch_of(const rt::Clock* clock, std::filesystem::path folder) {
  auto options = repos::query_options(clock);
  auto branch = co_await repos::current_branch(std::move(folder), std::move(options));
  co_return branch ? std::move(*branch) : std::string("HEAD");
}

}  // namespace

Result<void> check_revision(std::string_view revision) {
  if (auto ok = repos::check_outside_ref(revision); !ok) return ok;
  auto refuse = [&] { return fail("not a ref or an object id: " + text::decode_lossy(revision)); };
  if (revision.empty()) return refuse();
  if (revision.find("..") != std::string_view::npos || revision.find("@{") != std::string_view::npos) return refuse();
  for (unsigned char c : revision) {
    if (c <= 0x20 || c == 0x7f) return refuse();
    if (std::string_view("~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos) return refuse();
  }
  return {};
}

rt::Awaitable<Result<std::string>> merge_base(const rt::Clock* clock, std::filesystem::path folder, std::string base) {
  if (auto ok = check_revision(base); !ok) co_return fail(std::move(ok.error()));
  auto args = repos::git_args("merge-base", base, "HEAD");
  auto found = co_await run_git_capped(std::move(folder), std::move(args), rev_cap, GitCall{clock});
  if (!found) co_return fail(std::move(found.error()));
  auto text = repos::git_text(found->bytes);
  if (text.empty()) co_return fail("no merge base with " + base);
  co_return text;
}

rt::Awaitable<std::string> parent_or_empty_tree(const rt::Clock* clock, std::filesystem::path folder,
                                                std::string commit) {
  if (!check_revision(commit)) co_return std::string(empty_tree_id);
  auto args = repos::git_args("rev-parse", "--verify", commit + "^");
  auto found = co_await run_git_capped(std::move(folder), std::move(args), rev_cap, GitCall{clock});
  if (!found) co_return std::string(empty_tree_id);
  auto text = repos::git_text(found->bytes);
  co_return text.empty() ? std::string(empty_tree_id) : text;
}

rt::Awaitable<Result<CheckoutDiff>> commit_diff(const rt::Clock* clock, std::filesystem::path folder,
                                                std::string commit) {
  if (auto ok = check_revision(commit); !ok) co_return fail(std::move(ok.error()));
  auto parent = co_await parent_or_empty_tree(clock, folder, commit);
  auto branch = co_await branch_of(clock, folder);
  co_return co_await diff_trees(clock, std::move(folder), std::move(parent), commit, GitEnv{}, std::move(branch),
                                commit, older_marker);
}

rt::Awaitable<Result<TurnDiff>> turn_diff(SnapshotPlace place, std::filesystem::path folder, TurnSnapshot baseline) {
  const rt::Clock* clock = place.clock;
  auto fresh = co_await take_turn_snapshot_in_time(place, folder, baseline);
  if (!fresh) co_return fail(std::move(fresh.error()));
  std::string head;
  {
    auto args = repos::git_args("rev-parse", "--verify", "HEAD");
    auto rev = co_await run_git_capped(folder, std::move(args), rev_cap, GitCall{clock});
    if (rev) head = repos::git_text(rev->bytes);
  }
  auto branch = co_await branch_of(clock, folder);
  auto env = fresh->store->object_env();
  auto diff = co_await diff_trees(clock, std::move(folder), baseline.tree, fresh->tree, std::move(env),
                                  std::move(branch), std::move(head), truncation_marker);
  if (!diff) co_return fail(std::move(diff.error()));
  co_return TurnDiff{std::move(*diff), std::move(*fresh)};
}

rt::Awaitable<Result<CappedOutput>> cat_file_blob(const rt::Clock* clock, std::filesystem::path folder,
                                                  std::string revision, std::string path,
                                                  const SnapshotStore* store) {
  GitCall call{clock};
  if (store) call.env = store->object_env();
  auto spec = revision + ":" + text::decode_lossy(path);
  auto args = repos::git_args("cat-file", "blob", std::move(spec));
  co_return co_await run_git_capped(std::move(folder), std::move(args), names_cap, std::move(call));
}

}  // namespace tessarin::engine::diffs
