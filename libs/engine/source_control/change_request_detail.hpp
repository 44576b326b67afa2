// The detail of one pull request as GetChangeRequest answers it: `gh pr
// view --json` for its fields, one GraphQL metadata query for the viewer
// fields and the checks of the head commit (only when the view gave a full
// head commit id, and dropped silently when it fails or describes another
// commit), then every review thread. The diff mode answers `gh pr diff`'s
// text instead.
//
// Free coroutines over the command runner and pure helpers; the gh calls of
// one fetch run one after another, and dropping the fetch kills the running
// gh.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/change_requests/change_request_detail.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/gh_requests.hpp"

namespace tessarin::engine::source_control {

inline constexpr std::string_view pull_request_view_fields =
    "title,body,url,number,author,baseRefName,headRefName,headRefOid,baseRefOid,state,isDraft,reviewDecision,"
    "mergeable,additions,deletions,changedFiles,comments,reviews,files,statusCheckRollup";

// The same without baseRefOid, for a gh too old to know that field (2.23
// refuses the whole call with "Unknown JSON field").
inline constexpr std::string_view pull_request_view_fields_without_base_oid =
    "title,body,url,number,author,baseRefName,headRefName,headRefOid,state,isDraft,reviewDecision,"
    "mergeable,additions,deletions,changedFiles,comments,reviews,files,statusCheckRollup";

inline constexpr std::string_view pull_request_metadata_query =
    "query($owner: String!, $name: String!, $number: Int!) { viewer { login } repository(owner: $owner, name: "
    "$name) { pullRequest(number: $number) { headRefOid viewerDidAuthor viewerLatestReviewRequest { id } "
    "reviewRequests(first: 100) { nodes { id } pageInfo { hasNextPage } } statusCheckRollup { commit { oid } state "
    "contexts(first: 100) { nodes { ... on CheckRun { name status conclusion detailsUrl } ... on StatusContext { "
    "context state targetUrl } } totalCount checkRunCountsByState { state count } statusContextCountsByState { "
    "state count } } } } } }";

// The CI summary of checks as the view command gives them: each check's
// word is the first non-empty of conclusion, state and status, upper-cased.
api::ChangeRequestCi summarize_change_request_checks(const std::vector<api::ChangeRequestCheck>& checks);

// The view command's reply, null members stripped, as a detail; `ci` from
// its checks when the reply had a `statusCheckRollup` member (null too).
std::expected<api::ChangeRequestDetail, SourceControlError> read_pull_request_view(std::string_view stdout_bytes);

// 40 ASCII hexadecimal digits, either case.
bool is_full_commit_id(std::string_view text);

// Merges the metadata query's reply into `detail`; a reply that does not
// read (not JSON, a non-empty `errors`, a pull request that does not read
// as metadata) changes nothing.
void merge_pull_request_metadata(api::ChangeRequestDetail& detail, std::string_view stdout_bytes);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD, as a JSON
// string.
json::Value diff_reply(std::string_view bytes);

// The detail of the pull request at `url` as a JSON object, or with `diff`
// the text of `gh pr diff --color=never` as a JSON string. A URL that is no
// pull-request URL fails with UnsupportedRepository before gh runs.
rt::Awaitable<FetchResult> fetch_pull_request_detail(CommandRunner& runner, std::string url, bool diff);

}  // namespace tessarin::engine::source_control
