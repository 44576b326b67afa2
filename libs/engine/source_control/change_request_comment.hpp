// PostChangeRequestComment: one comment posted to a pull request's
// conversation through GitHub's issue-comment endpoint (`gh api --method
// POST ... --input -`), never through the request cache. An accepted post
// drops the cached detail of the pull request, not its diffs.
//
// A free coroutine over the source-control service; concurrent posts are
// independent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/change_requests/change_request_detail.hpp"
#include "api/change_requests/change_request_params.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/source_control.hpp"

namespace tessarin::engine::source_control {

inline constexpr std::size_t max_comment_bytes = 60000;

// Not blank once Unicode white space is trimmed, and at most 60,000 bytes.
bool is_postable_comment(std::string_view body);

// The new comment from GitHub's reply: Decode for a cut reply, one that is
// not JSON, or one without a text `body`.
std::expected<api::ChangeRequestComment, SourceControlError> posted_comment(const CommandOutput& output);

// UnsupportedRepository for a URL that is no pull-request URL, Decode for a
// body that is not postable, before gh runs.
rt::Awaitable<std::expected<api::ChangeRequestComment, SourceControlError>> post_change_request_comment(
    SourceControl& source_control, api::PostChangeRequestCommentParams params);

}  // namespace tessarin::engine::source_control
