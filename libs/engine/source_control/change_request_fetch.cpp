/*
 * Answers reads of one pull request, either its detail or its diff, through the request cache.
 * Both entry points run the same preparation first: it checks the URL and commit ids, builds the
 * cache key and packs the work into a callable. Key, refresh flag and callable then go to the
 * cache, and the callable leads to `run_change_request_fetch`, which picks the gh command.
 */
#include "engine/source_control/change_request_fetch.hpp"

#include "engine/source_control/change_request_detail.hpp"

namespace tessarin::engine::source_control {

namespace {

std::unexpected<SourceControlError> failure(SourceControlErrorKind kind) {
  return std::unexpected(SourceControlError{kind});
}

// The Accept header makes GitHub answer the compare endpoint with plain diff text; without it the
// reply would be a JSON object, which is not what `diff_reply` is given here.
CommandRequest compare_command(const std::string& path) {
  return gh_command({"api", path, "-H", "Accept: application/vnd.github.diff"});
}

}  // namespace

// A missing id leaves its field empty but keeps the colon, so a head alone ("true:URL:abc:") and a
// base alone ("true:URL::abc") give different keys.
std::string change_request_fetch_key(bool diff, const std::string& canonical_url,
                                     const api::GetChangeRequestDiffParams& params) {
  return std::string(diff ? "true" : "false") + ":" + canonical_url + ":" + params.head_ref_oid.value_or("") + ":" +
         params.base_ref_oid.value_or("");
}

// Has to stay equal to the start of what `change_request_fetch_key` builds for a detail. The
// closing colon keeps a URL ending in 1 from also matching the keys of one ending in 12.
std::string change_request_detail_key_prefix(const std::string& canonical_url) {
  return "false:" + canonical_url + ":";
}

// The base comes before the head, and the three dots ask GitHub for the changes since the merge
// base of the two.
std::optional<std::string> compare_diff_path(const std::string& canonical_url, const CommitPair& commits) {
  auto pieces = pull_request_url_pieces(canonical_url);
  if (!pieces) return std::nullopt;
  return "repos/" + pieces->owner + "/" + pieces->name + "/compare/" + commits.base_ref_oid + "..." +
         commits.head_ref_oid;
}

// The runner is taken by reference, so it has to stay alive until this coroutine ends; URL and
// commits are held by value.
rt::Awaitable<FetchResult> run_change_request_fetch(CommandRunner& runner, std::string canonical_url, bool diff,
                                                    std::optional<CommitPair> commits) {
  // A detail read ignores the pair, and a diff without the full pair falls back to gh's diff of
  // the URL.
  if (!diff || !commits) co_return co_await fetch_pull_request_detail(runner, std::move(canonical_url), diff);
  auto path = compare_diff_path(canonical_url, *commits);
  if (!path) co_return failure(SourceControlErrorKind::Decode);
  auto run = gh_outcome(co_await runner.run(compare_command(*path)));
  if (!run) co_return std::unexpected(run.error());
  co_return diff_reply(run->stdout_bytes);
}

namespace {

struct PreparedFetch {
  std::string key;
  bool refresh = false;
  RequestCache::Fetch fetch;
};

std::expected<PreparedFetch, SourceControlError> prepare_fetch(SourceControl& source_control,
                                                               const api::GetChangeRequestDiffParams& params, bool diff) {
  auto canonical = canonical_change_request_url(params.url);
  if (!canonical) return std::unexpected(canonical.error());
  // Each given id is checked on its own, so one malformed id fails the request even when the other
  // is absent and no pair would be formed.
  for (const auto& id : {params.head_ref_oid, params.base_ref_oid})
    if (id && !is_full_commit_id(*id)) return failure(SourceControlErrorKind::Decode);
  std::optional<CommitPair> commits;
  // One id alone forms no pair, though it still takes part in the key.
  if (params.head_ref_oid && params.base_ref_oid) commits = CommitPair{*params.head_ref_oid, *params.base_ref_oid};
  auto key = change_request_fetch_key(diff, *canonical, params);
  auto runner = source_control.runner_handle();
  // Captures copies and a runner handle, so the callable refers to nothing in `params` or in this
  // function's frame when the cache runs it later.
  auto fetch = [runner, url = *canonical, diff, commits]() {
    return run_change_request_fetch(*runner, url, diff, commits);
  };
  return PreparedFetch{std::move(key), params.refresh, std::move(fetch)};
}

}  // namespace

rt::Awaitable<FetchResult> get_change_request(SourceControl& source_control, api::GetChangeRequestDiffParams params,
                                              bool diff) {
  auto prepared = prepare_fetch(source_control, params, diff);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return co_await source_control.cache().fetch_shared(std::move(prepared->key), prepared->refresh,
                                                         std::move(prepared->fetch));
}

// Builds the same key and fetch as `get_change_request`; just the form of the cached answer
// differs.
rt::Awaitable<TextResult> get_change_request_text(SourceControl& source_control,
                                                  api::GetChangeRequestDiffParams params, bool diff) {
  auto prepared = prepare_fetch(source_control, params, diff);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return co_await source_control.cache().fetch_shared_text(std::move(prepared->key), prepared->refresh,
                                                              std::move(prepared->fetch));
}

}  // namespace tessarin::engine::source_control
