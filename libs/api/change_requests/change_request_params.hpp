// The params of the change-request methods: a page of a repository's change
// requests, the repository of a checkout, one change request or its diff,
// and a comment on one. Records named "struct P" in reading errors, as the
// window's callers match on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

enum class ChangeRequestFilter : std::uint8_t { Authored, All, Reviewing };
TESSARIN_JSON_ENUM(ChangeRequestFilter, (Authored, "authored"), (All, "all"), (Reviewing, "reviewing"));

enum class ChangeRequestStateFilter : std::uint8_t { Open, Closed, All };
TESSARIN_JSON_ENUM(ChangeRequestStateFilter, (Open, "open"), (Closed, "closed"), (All, "all"));

struct ListChangeRequestPageParams {
  std::string repository;
  ChangeRequestFilter filter = ChangeRequestFilter::Authored;
  ChangeRequestStateFilter state = ChangeRequestStateFilter::Open;
  std::optional<std::string> after;
  bool refresh = false;
  bool cached = false;
};
TESSARIN_JSON_RECORD(ListChangeRequestPageParams, "P",
  (repository, "repository", required),
  (filter, "filter", defaulted),
  (state, "state", defaulted),
  (after, "after", default_absent),
  (refresh, "refresh", defaulted),
  (cached, "cached", defaulted));

struct GetChangeRequestRepositoryParams {
  std::string cwd;
  std::optional<std::string> repository;
};
TESSARIN_JSON_RECORD(GetChangeRequestRepositoryParams, "P",
  (cwd, "cwd", required),
  (repository, "repository", default_absent));

// GetChangeRequest and GetChangeRequestDiff both read this record.
struct GetChangeRequestDiffParams {
  std::string url;
  bool refresh = false;
  std::optional<std::string> head_ref_oid;
  std::optional<std::string> base_ref_oid;
};
TESSARIN_JSON_RECORD(GetChangeRequestDiffParams, "P",
  (url, "url", required),
  (refresh, "refresh", defaulted),
  (head_ref_oid, "headRefOid", default_absent),
  (base_ref_oid, "baseRefOid", default_absent));

struct PostChangeRequestCommentParams {
  std::string url;
  std::string body;
};
TESSARIN_JSON_RECORD(PostChangeRequestCommentParams, "P",
  (url, "url", required),
  (body, "body", required));

}  // namespace tessarin::api
