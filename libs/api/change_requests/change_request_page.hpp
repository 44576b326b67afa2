// A page of the change-request board and its items: the reply of
// ListChangeRequestPage, the value the in-memory request cache keeps, and,
// per item, the JSON text the disk cache stores (compact, the 18 keys in
// order). Also the CI summary, the author and the other change-request
// records that the detail shares with the list.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/registry/pull_requests.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::api {

using registry::PullRequestState;

enum class ReviewDecision : std::uint8_t { Approved, ChangesRequested, ReviewRequired, Unknown };
TESSARIN_JSON_ENUM(ReviewDecision, (Approved, "approved"), (ChangesRequested, "changesRequested"),
                   (ReviewRequired, "reviewRequired"), (Unknown, "unknown"));

enum class Mergeability : std::uint8_t { Mergeable, Conflicting, Unknown };
TESSARIN_JSON_ENUM(Mergeability, (Mergeable, "mergeable"), (Conflicting, "conflicting"), (Unknown, "unknown"));

// Read from any text: the five names give their states, every other text
// "unknown".
enum class CiState : std::uint8_t { NoChecks, Pending, Passed, Skipped, Failed, Unknown };
struct CiStateText {
  CiState state = CiState::Unknown;
  friend bool operator==(const CiStateText&, const CiStateText&) = default;
};
Result<CiStateText> parse_ci_state(std::string_view text);
std::string format_ci_state(const CiStateText& state);
TESSARIN_JSON_TEXT(CiStateText, parse_ci_state, format_ci_state);

struct ChangeRequestActor {
  std::string login;
  friend bool operator==(const ChangeRequestActor&, const ChangeRequestActor&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestActor, "ChangeRequestActor", (login, "login", defaulted));

struct ChangeRequestCi {
  CiStateText state;
  std::uint64_t total_count = 0;
  friend bool operator==(const ChangeRequestCi&, const ChangeRequestCi&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestCi, "ChangeRequestCi",
  (state, "state", defaulted),
  (total_count, "totalCount", defaulted));

// One CI check: a check run fills name, status, conclusion and detailsUrl;
// a status context fills context, state and targetUrl. Missing members
// read as empty texts; all seven are written.
struct ChangeRequestCheck {
  std::string name;
  std::string context;
  std::string status;
  std::string conclusion;
  std::string state;
  std::string details_url;
  std::string target_url;
  friend bool operator==(const ChangeRequestCheck&, const ChangeRequestCheck&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestCheck, "ChangeRequestCheck",
  (name, "name", defaulted),
  (context, "context", defaulted),
  (status, "status", defaulted),
  (conclusion, "conclusion", defaulted),
  (state, "state", defaulted),
  (details_url, "detailsUrl", defaulted),
  (target_url, "targetUrl", defaulted));

// One changed file; missing members read as "" and 0.
struct ChangeRequestFile {
  std::string path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  friend bool operator==(const ChangeRequestFile&, const ChangeRequestFile&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestFile, "ChangeRequestFile",
  (path, "path", defaulted),
  (additions, "additions", defaulted),
  (deletions, "deletions", defaulted));

struct ChangeRequestListItem {
  std::string provider;
  ChangeRequestActor author;
  std::string repository;
  std::string head_ref_oid;
  ChangeRequestCi ci;
  std::optional<bool> viewer_did_author;
  std::optional<bool> viewer_review_requested;
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  PullRequestState state = PullRequestState::Open;
  bool is_draft = false;
  ReviewDecision review_decision = ReviewDecision::Unknown;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  Mergeability mergeability = Mergeability::Unknown;
  proto::UtcTime created_at;
  proto::UtcTime updated_at;
  friend bool operator==(const ChangeRequestListItem&, const ChangeRequestListItem&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestListItem, "ChangeRequestListItem",
  (provider, "provider", required),
  (author, "author", defaulted),
  (repository, "repository", required),
  (head_ref_oid, "headRefOid", defaulted),
  (ci, "ci", defaulted),
  (viewer_did_author, "viewerDidAuthor", optional, write_null),
  (viewer_review_requested, "viewerReviewRequested", optional, write_null),
  (number, "number", required),
  (title, "title", required),
  (url, "url", required),
  (state, "state", required),
  (is_draft, "isDraft", required),
  (review_decision, "reviewDecision", defaulted),
  (additions, "additions", required),
  (deletions, "deletions", required),
  (mergeability, "mergeability", required),
  (created_at, "createdAt", required),
  (updated_at, "updatedAt", required));

// The reply leaves `fetchedAt` out when there is none; reading takes null
// or absence alike.
struct ChangeRequestPage {
  std::vector<ChangeRequestListItem> items;
  std::optional<std::string> next_cursor;
  std::optional<std::uint64_t> total_count;
  std::optional<proto::UtcTime> fetched_at;
  friend bool operator==(const ChangeRequestPage&, const ChangeRequestPage&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestPage, "ChangeRequestPage",
  (items, "items", required),
  (next_cursor, "nextCursor", optional, write_null),
  (total_count, "totalCount", optional, write_null),
  (fetched_at, "fetchedAt", default_absent));

// The disk cache's form of an item: its url and its compact JSON text.
std::pair<std::string, std::string> to_json_text(const ChangeRequestListItem& item);
Result<ChangeRequestListItem> item_from_json_text(std::string_view text);

}  // namespace tessarin::api
