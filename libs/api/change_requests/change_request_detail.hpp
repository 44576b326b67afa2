// The detail of one change request, the reply of GetChangeRequest: the view
// command's fields, the viewer fields of the metadata query, the CI summary
// and every review thread with all its comments. Also the comment records
// that the detail's conversation, reviews and threads share.
//
// Plain values, safe to read from any thread. Reading: unknown keys are
// skipped, a key named twice or of the wrong type (null included where a
// text, boolean or object is expected) fails; readers of GitHub replies
// strip null members first, so there a null reads like a missing key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/change_requests/change_request_page.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

struct ChangeRequestCommentReference {
  std::string id;
  friend bool operator==(const ChangeRequestCommentReference&, const ChangeRequestCommentReference&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestCommentReference, "ChangeRequestCommentReference", (id, "id", defaulted));

// A review comment, a conversation comment or a review: members a source
// does not give keep their empty values.
struct ChangeRequestComment {
  std::string id;
  std::string url;
  std::optional<ChangeRequestCommentReference> reply_to;
  bool viewer_did_author = false;
  ChangeRequestActor author;
  std::string body;
  std::string state;
  std::string created_at;
  std::string submitted_at;
  friend bool operator==(const ChangeRequestComment&, const ChangeRequestComment&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestComment, "ChangeRequestComment",
  (id, "id", defaulted),
  (url, "url", defaulted),
  (reply_to, "replyTo", default_absent, write_null),
  (viewer_did_author, "viewerDidAuthor", defaulted),
  (author, "author", defaulted),
  (body, "body", defaulted),
  (state, "state", defaulted),
  (created_at, "createdAt", defaulted),
  (submitted_at, "submittedAt", defaulted));

struct ChangeRequestReviewThread {
  std::string id;
  bool is_resolved = false;
  bool is_outdated = false;
  std::string path;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> original_line;
  std::optional<std::uint64_t> original_start_line;
  std::string diff_side;
  std::optional<std::string> start_diff_side;
  std::vector<ChangeRequestComment> comments;
  friend bool operator==(const ChangeRequestReviewThread&, const ChangeRequestReviewThread&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestReviewThread, "ChangeRequestReviewThread",
  (id, "id", defaulted),
  (is_resolved, "isResolved", defaulted),
  (is_outdated, "isOutdated", defaulted),
  (path, "path", defaulted),
  (line, "line", default_absent, write_null),
  (start_line, "startLine", default_absent, write_null),
  (original_line, "originalLine", default_absent, write_null),
  (original_start_line, "originalStartLine", default_absent, write_null),
  (diff_side, "diffSide", defaulted),
  (start_diff_side, "startDiffSide", default_absent, write_null),
  (comments, "comments", defaulted));

struct ChangeRequestDetail {
  std::string title;
  std::string body;
  std::string url;
  std::uint64_t number = 0;
  ChangeRequestActor author;
  std::string base_ref_name;
  std::string base_ref_oid;
  std::string head_ref_name;
  std::string head_ref_oid;
  ChangeRequestCi ci;
  std::optional<bool> viewer_did_author;
  std::optional<bool> viewer_review_requested;
  std::string state;
  bool is_draft = false;
  std::string review_decision;
  std::string mergeable;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::optional<std::uint64_t> changed_files;
  std::vector<ChangeRequestComment> comments;
  std::vector<ChangeRequestComment> reviews;
  // Absent when the threads could not be read.
  std::optional<std::vector<ChangeRequestReviewThread>> review_threads;
  std::vector<ChangeRequestFile> files;
  std::vector<ChangeRequestCheck> status_check_rollup;
  std::optional<std::string> viewer_login;
  friend bool operator==(const ChangeRequestDetail&, const ChangeRequestDetail&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestDetail, "ChangeRequestDetail",
  (title, "title", defaulted),
  (body, "body", defaulted),
  (url, "url", defaulted),
  (number, "number", defaulted),
  (author, "author", defaulted),
  (base_ref_name, "baseRefName", defaulted),
  (base_ref_oid, "baseRefOid", defaulted),
  (head_ref_name, "headRefName", defaulted),
  (head_ref_oid, "headRefOid", defaulted),
  (ci, "ci", defaulted),
  (viewer_did_author, "viewerDidAuthor", default_absent, write_null),
  (viewer_review_requested, "viewerReviewRequested", default_absent, write_null),
  (state, "state", defaulted),
  (is_draft, "isDraft", defaulted),
  (review_decision, "reviewDecision", defaulted),
  (mergeable, "mergeable", defaulted),
  (additions, "additions", defaulted),
  (deletions, "deletions", defaulted),
  (changed_files, "changedFiles", default_absent),
  (comments, "comments", defaulted),
  (reviews, "reviews", defaulted),
  (review_threads, "reviewThreads", default_absent, write_null),
  (files, "files", defaulted),
  (status_check_rollup, "statusCheckRollup", defaulted),
  (viewer_login, "viewerLogin", default_absent));

}  // namespace tessarin::api
