/*
 * Builds diffs between two git trees: a commit against its parent, or a turn's starting snapshot
 * against a fresh one. Both settle their two revisions, the branch and the head first, then hand
 * them to diff_trees, which runs git and fills the record. check_revision guards the revisions
 * that callers name before they become git arguments. The remaining functions answer single
 * questions with one git run each: a merge base, a parent or a file's content.
 */
#include "engine/diffs/tree_diff.hpp"

#include "base/text/utf8.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::diffs {

namespace {

// Passed by commit_diff as its truncation marker; turn_diff passes `truncation_marker` instead.
constexpr std::string_view older_marker = "\n# Talvo diff truncated\n";

// The three runs between OLD and NEW and the record built from them.
rt::Awaitable<Result<CheckoutDiff>> diff_trees(const rt::Clock& clock, const env::Environment& base_env,
                                               std::filesystem::path folder, std::string old_rev, std::string new_rev,
                                               GitEnv env,
                                               std::string branch, std::string head, std::string_view marker,
                                               const repos::DataFolder* data_folder) {
  auto revs = git::git_args(std::move(old_rev), std::move(new_rev));
  // Must come before `folder` is moved into run_diffs. Without a data folder nothing is left out.
  auto left_out = data_folder ? data_folder->git_exclusions(folder) : std::vector<std::string>{};
  // Named: GCC 12 destroys a temporary built in a coroutine call's arguments twice.
  GitCall call{clock, base_env, std::move(env)};
  auto runs = co_await run_diffs(std::move(call), std::move(folder), std::move(revs), marker, std::move(left_out));
  if (!runs) co_return fail(std::move(runs.error()));
  CheckoutDiff diff;
  diff.branch = std::move(branch);
  diff.files = std::move(runs->files);
  diff.patch = std::move(runs->patch);
  diff.truncated = runs->truncated;
  diff.additions = total_additions(diff.files);
  diff.deletions = total_deletions(diff.files);
  // Covers the head as well as the content, so the same patch on another commit gets another
  // checksum. It has to be computed before `head` is moved away below.
  diff.checksum = diff_checksum(diff.branch, head, diff.patch, files_json(diff.files), diff.truncated);
  // An empty head means that none could be resolved, and head_sha then stays unset.
  if (!head.empty()) diff.head_sha = std::move(head);
  co_return diff;
}

}  // namespace

// Accepts a plain name or id and refuses git's revision operators, so that the text can mean one
// object only. "HEAD~1" is refused for its "~", "a..b" as a range and "main@{1}" as a reflog
// entry.
Result<void> check_revision(std::string_view revision) {
  if (auto ok = git::check_outside_ref(revision); !ok) return ok;
  auto refuse = [&] { return fail("not a ref or an object id: " + text::decode_lossy(revision)); };
  if (revision.empty()) return refuse();
  if (revision.find("..") != std::string_view::npos || revision.find("@{") != std::string_view::npos) return refuse();
  // Unsigned, so that bytes of 0x80 and above, as in UTF-8 names, do not turn negative and count
  // as control characters.
  for (unsigned char c : revision) {
    if (c <= 0x20 || c == 0x7f) return refuse();
    if (std::string_view("~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos) return refuse();
  }
  return {};
}

rt::Awaitable<Result<std::string>> merge_base(const rt::Clock& clock, const env::Environment& env,
                                              std::filesystem::path folder, std::string base) {
  // Checked first because `base` becomes an argument of git's command line.
  if (auto ok = check_revision(base); !ok) co_return fail(std::move(ok.error()));
  auto args = git::git_args("merge-base", base, "HEAD");
  const GitCall call{clock, env};

  auto found = co_await run_git_capped(std::move(folder), std::move(args), rev_cap, call);
  if (!found) co_return fail(std::move(found.error()));
  auto text = git::git_text(found->bytes);
  if (text.empty()) co_return fail("no merge base with " + base);
  co_return text;
}

// Never reports an error: a refused revision, a failed run and blank output all give the empty
// tree. That is the right base for a root commit, which has no parent and so shows all its files
// as added.
rt::Awaitable<std::string> parent_or_empty_tree(const rt::Clock& clock, const env::Environment& env,
                                                std::filesystem::path folder,
                                                std::string commit) {
  if (!check_revision(commit)) co_return std::string(empty_tree_id);
  // The "^" is added after the check, which would refuse it. It names the first parent, so a merge
  // commit is compared with that one only.
  auto args = git::git_args("rev-parse", "--verify", commit + "^");
  const GitCall call{clock, env};

  auto found = co_await run_git_capped(std::move(folder), std::move(args), rev_cap, call);
  if (!found) co_return std::string(empty_tree_id);
  auto text = git::git_text(found->bytes);
  co_return text.empty() ? std::string(empty_tree_id) : text;
}

rt::Awaitable<Result<CheckoutDiff>> commit_diff(const rt::Clock& clock, const env::Environment& env,
                                                std::filesystem::path folder,
                                                std::string commit, const repos::DataFolder* data_folder) {
  if (auto ok = check_revision(commit); !ok) co_return fail(std::move(ok.error()));
  // `folder` is copied into these two calls because diff_trees still needs it afterwards.
  auto parent = co_await parent_or_empty_tree(clock, env, folder, commit);
  auto branch = co_await branch_or_head(clock, env, folder);
  // `commit` goes in twice, as the new side of the diff and as the head, so head_sha holds the
  // revision as the caller gave it.
  co_return co_await diff_trees(clock, env, std::move(folder), std::move(parent), commit, GitEnv{}, std::move(branch),
                                commit, older_marker, data_folder);
}

rt::Awaitable<Result<TurnDiff>> turn_diff(SnapshotPlace place, std::filesystem::path folder, TurnSnapshot baseline) {
  const rt::Clock& clock = place.clock;
  // Taken before HEAD and the branch are read; if it fails there is no new side to compare and the
  // turn has no diff.
  auto fresh = co_await take_turn_snapshot_in_time(place, folder, baseline);
  if (!fresh) co_return fail(std::move(fresh.error()));
  std::string head;
  {
    auto args = git::git_args("rev-parse", "--verify", "HEAD");
    const GitCall call{clock, place.env};

    auto rev = co_await run_git_capped(folder, std::move(args), rev_cap, call);
    // A failure here is not fatal: in a repository without commits HEAD does not resolve, and the
    // diff goes on with an empty head.
    if (rev) head = git::git_text(rev->bytes);
  }
  auto branch = co_await branch_or_head(clock, place.env, folder);
  // Git gets the object store of the fresh snapshot only, so both trees must be readable through
  // it. `fresh` stays in this frame until the diff is finished and is then handed to the caller.
  auto env = fresh->store->object_env();
  auto diff = co_await diff_trees(clock, place.env, std::move(folder), baseline.tree, fresh->tree, std::move(env),
                                  std::move(branch), std::move(head), truncation_marker, place.data_folder);
  if (!diff) co_return fail(std::move(diff.error()));
  co_return TurnDiff{std::move(*diff), std::move(*fresh)};
}

rt::Awaitable<Result<CappedOutput>> cat_file_blob(const rt::Clock& clock, const env::Environment& env,
                                                  std::filesystem::path folder,
                                                  std::string revision, std::string path,
                                                  const SnapshotStore* store) {
  GitCall call{clock, env};
  // Needed to read a blob that exists only in a snapshot's store; with null git sees the
  // repository's own objects.
  if (store) call.env = store->object_env();
  // Git's "revision:path" form names the file's blob inside that revision's tree.
  auto spec = revision + ":" + text::decode_lossy(path);
  auto args = git::git_args("cat-file", "blob", std::move(spec));
  // Content past `names_cap` is cut and marked truncated, not reported as an error.
  co_return co_await run_git_capped(std::move(folder), std::move(args), names_cap, std::move(call));
}

}  // namespace tessarin::engine::diffs
