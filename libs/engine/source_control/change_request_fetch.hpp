// GetChangeRequest and GetChangeRequestDiff: the request key of one read,
// the fetch behind it (the detail, gh's diff of the pull request, or with
// both commits GitHub's compare diff from base to head), shared and kept
// through the request cache, which publishes a fetch's result only while
// its in-flight record is still its own.
//
// Free coroutines and pure helpers over the source-control service; safe
// from any task.
#pragma once

#include <optional>
#include <string>

#include "api/change_requests/change_request_params.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/gh_requests.hpp"
#include "engine/source_control/source_control.hpp"

namespace tessarin::engine::source_control {

struct CommitPair {
  std::string head_ref_oid;
  std::string base_ref_oid;
};

// "true" or "false", the canonical URL and both commit ids (empty when not
// given), joined by ":".
std::string change_request_fetch_key(bool diff, const std::string& canonical_url,
                                     const api::GetChangeRequestDiffParams& params);

// The prefix of every detail key of the pull request, which a posted
// comment makes stale (its diffs stay).
std::string change_request_detail_key_prefix(const std::string& canonical_url);

// "repos/<owner>/<repo>/compare/<base>...<head>" for a canonical URL; none
// when the URL does not parse.
std::optional<std::string> compare_diff_path(const std::string& canonical_url, const CommitPair& commits);

// One fetch: the compare diff when `diff` and the pair is given, else the
// detail or gh's diff of the URL.
rt::Awaitable<FetchResult> run_change_request_fetch(CommandRunner& runner, std::string canonical_url, bool diff,
                                                    std::optional<CommitPair> commits);

// The read through the request cache: UnsupportedRepository for a URL that
// is no pull-request URL, Decode for a commit id that is given but is not
// 40 hexadecimal digits, both before anything runs.
rt::Awaitable<FetchResult> get_change_request(SourceControl& source_control, api::GetChangeRequestDiffParams params,
                                              bool diff);
// The same answer as its JSON text, shared with the cache.
rt::Awaitable<TextResult> get_change_request_text(SourceControl& source_control, api::GetChangeRequestDiffParams params,
                                              bool diff);

}  // namespace tessarin::engine::source_control
