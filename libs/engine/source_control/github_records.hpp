// What source control reads of GitHub's GraphQL replies: a pull request's
// head, review-request and CI rollup members (`GhPrMetadata`, shared by the
// board's search and the detail), the reply of the board's search, and the
// summary of the metadata into a list item's CI state and viewer flags.
//
// Plain values and pure functions, safe from any thread. Reading follows the
// codec: unknown keys skipped, a repeated key, a missing required key, a
// wrong type or an unlisted enum text fails the whole reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/change_requests/change_request_page.hpp"
#include "base/json/record.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::engine::source_control {

struct GhNodeId {
  std::string id;
};
TESSARIN_JSON_RECORD(GhNodeId, "GhNodeId", (id, "id", required));

struct GhPageInfo {
  bool has_next_page = false;
  std::optional<std::string> end_cursor;
};
TESSARIN_JSON_RECORD(GhPageInfo, "GhPageInfo", (has_next_page, "hasNextPage", required),
                     (end_cursor, "endCursor", default_absent));

struct GhReviewRequests {
  std::vector<std::optional<GhNodeId>> nodes;
  GhPageInfo page_info;
};
TESSARIN_JSON_RECORD(GhReviewRequests, "GhReviewRequests", (nodes, "nodes", required),
                     (page_info, "pageInfo", required));

struct GhCiStateCount {
  std::string state;
  std::uint64_t count = 0;
};
TESSARIN_JSON_RECORD(GhCiStateCount, "GhCiStateCount", (state, "state", required), (count, "count", required));

struct GhCiCount {
  std::uint64_t total_count = 0;
  std::optional<std::vector<json::Value>> nodes;
  std::optional<std::vector<GhCiStateCount>> check_run_counts_by_state;
  std::optional<std::vector<GhCiStateCount>> status_context_counts_by_state;
};
TESSARIN_JSON_RECORD(GhCiCount, "GhCiCount", (total_count, "totalCount", required),
                     (nodes, "nodes", default_absent),
                     (check_run_counts_by_state, "checkRunCountsByState", default_absent),
                     (status_context_counts_by_state, "statusContextCountsByState", default_absent));

struct GhCiCommit {
  std::string oid;
};
TESSARIN_JSON_RECORD(GhCiCommit, "GhCiCommit", (oid, "oid", required));

struct GhCiRollup {
  std::optional<GhCiCommit> commit;
  std::string state;
  GhCiCount contexts;
};
TESSARIN_JSON_RECORD(GhCiRollup, "GhCiRollup", (commit, "commit", default_absent), (state, "state", required),
                     (contexts, "contexts", required));

// A missing rollup (no information) and a null one (no checks) differ.
struct GhPrMetadata {
  std::optional<std::string> head_ref_oid;
  std::optional<bool> viewer_did_author;
  std::optional<GhNodeId> viewer_latest_review_request;
  std::optional<GhReviewRequests> review_requests;
  std::optional<json::Value> status_check_rollup;  // absent, null, or the rollup's object
};
TESSARIN_JSON_RECORD(GhPrMetadata, "GhPrMetadata", (head_ref_oid, "headRefOid", default_absent),
                     (viewer_did_author, "viewerDidAuthor", default_absent),
                     (viewer_latest_review_request, "viewerLatestReviewRequest", default_absent),
                     (review_requests, "reviewRequests", default_absent),
                     (status_check_rollup, "statusCheckRollup", nullable));

// The metadata as a list item carries it.
struct PrMetadataSummary {
  std::string head_ref_oid;
  api::ChangeRequestCi ci;
  std::optional<bool> viewer_did_author;
  std::optional<bool> viewer_review_requested;
};

// Reads the rollup object when there is one; a rollup object that does not
// read fails.
Result<std::optional<GhCiRollup>> read_ci_rollup(const GhPrMetadata& metadata);

// "ERROR", "FAILURE", "TIMED_OUT", "ACTION_REQUIRED", "CANCELLED" or
// "STARTUP_FAILURE", compared exactly.
bool is_failing_check_state(std::string_view state);

// CI state and review request from the metadata (the rollup already read).
PrMetadataSummary summarize_pull_request_metadata(const GhPrMetadata& metadata,
                                                  const std::optional<GhCiRollup>& rollup);

// The checks of a rollup's context nodes, in order: a null node is
// skipped; every other node gives one check whose members are the node's
// text members of the same names (empty otherwise).
std::vector<api::ChangeRequestCheck> checks_from_context_nodes(const std::vector<json::Value>& nodes);

// ---- The board's search reply ----

enum class GhPullRequestState : std::uint8_t { Open, Closed, Merged };
TESSARIN_JSON_ENUM(GhPullRequestState, (Open, "OPEN"), (Closed, "CLOSED"), (Merged, "MERGED"));

enum class GhMergeable : std::uint8_t { Mergeable, Conflicting, Unknown };
TESSARIN_JSON_ENUM(GhMergeable, (Mergeable, "MERGEABLE"), (Conflicting, "CONFLICTING"), (Unknown, "UNKNOWN"));

enum class GhReviewDecision : std::uint8_t { Approved, ChangesRequested, ReviewRequired };
TESSARIN_JSON_ENUM(GhReviewDecision, (Approved, "APPROVED"), (ChangesRequested, "CHANGES_REQUESTED"),
                   (ReviewRequired, "REVIEW_REQUIRED"));

struct GhSearchRepository {
  std::string name_with_owner;
};
TESSARIN_JSON_RECORD(GhSearchRepository, "GhSearchRepository", (name_with_owner, "nameWithOwner", required));

struct GhLogin {
  std::string login;
};
TESSARIN_JSON_RECORD(GhLogin, "GhRepositoryOwner", (login, "login", required));

struct GhSearchPullRequest {
  std::optional<GhLogin> author;
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  GhPullRequestState state = GhPullRequestState::Open;
  bool is_draft = false;
  GhMergeable mergeable = GhMergeable::Unknown;
  std::optional<GhReviewDecision> review_decision;
  proto::UtcTime created_at;
  proto::UtcTime updated_at;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  GhSearchRepository repository;
  GhPrMetadata metadata;
};
TESSARIN_JSON_RECORD(GhSearchPullRequest, "GhSearchPullRequest", (author, "author", default_absent),
                     (number, "number", required), (title, "title", required), (url, "url", required),
                     (state, "state", required), (is_draft, "isDraft", required),
                     (mergeable, "mergeable", required), (review_decision, "reviewDecision", default_absent),
                     (created_at, "createdAt", required), (updated_at, "updatedAt", required),
                     (additions, "additions", required), (deletions, "deletions", required),
                     (repository, "repository", required), (metadata, "metadata", flatten));

struct GhSearchConnection {
  std::optional<std::uint64_t> issue_count;
  std::optional<GhPageInfo> page_info;
  std::vector<std::optional<GhSearchPullRequest>> nodes;
};
TESSARIN_JSON_RECORD(GhSearchConnection, "GhSearchConnection", (issue_count, "issueCount", default_absent),
                     (page_info, "pageInfo", default_absent), (nodes, "nodes", required));

struct GhSearchData {
  std::optional<GhSearchRepository> repository;
  GhSearchConnection search;
};
TESSARIN_JSON_RECORD(GhSearchData, "GhSearchData", (repository, "repository", default_absent),
                     (search, "search", required));

struct GhSearchResponse {
  GhSearchData data;
  std::vector<json::Value> errors;
};
TESSARIN_JSON_RECORD(GhSearchResponse, "GhSearchResponse", (data, "data", required),
                     (errors, "errors", defaulted));

}  // namespace tessarin::engine::source_control
