// Every review thread of one pull request with every comment of every
// thread, read through `gh api graphql` in pages of 100: the thread list's
// cursors, then inside each thread its comment list's, until GitHub says
// there is no further page. All replies of one read share a budget of
// 8 MiB; a repeated or malformed cursor, a reply with `errors` or a null
// node ends the read with Decode, and nothing read so far is returned.
//
// Free coroutines over the command runner; their requests run one after
// another and dropping the read kills the running gh.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/change_requests/change_request_detail.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/source_control_error.hpp"

namespace tessarin::engine::source_control {

inline constexpr std::string_view review_threads_query =
    "query($owner:String!,$name:String!,$number:Int!,$after:String) { repository(owner:$owner,name:$name) { "
    "pullRequest(number:$number) { reviewThreads(first:100,after:$after) { pageInfo { hasNextPage endCursor } "
    "nodes { id isResolved isOutdated path line startLine originalLine originalStartLine diffSide startDiffSide "
    "comments(first:100) { pageInfo { hasNextPage endCursor } nodes { id url body createdAt author { login } "
    "viewerDidAuthor replyTo { id } } } } } } } }";

inline constexpr std::string_view thread_comments_query =
    "query($id:ID!,$after:String) { node(id:$id) { ... on PullRequestReviewThread { comments(first:100,after:$after) "
    "{ pageInfo { hasNextPage endCursor } nodes { id url body createdAt author { login } viewerDidAuthor replyTo "
    "{ id } } } } } }";

// The reply bytes all requests of one read may bring together.
inline constexpr std::size_t review_threads_budget = 8 * 1024 * 1024;

// `gh api graphql --input -` with {"query", "variables"}: the reply with
// its null members removed. Decode when the reply is past `budget` (which
// the reply's length is taken from), cut, not JSON, or carries `errors`.
rt::Awaitable<std::expected<json::Value, SourceControlError>> run_graphql_request(CommandRunner& runner,
                                                                                  std::string_view query,
                                                                                  json::Value variables,
                                                                                  std::size_t& budget);

struct EndOfList {};
// The end of the list or the next cursor of a connection's `pageInfo`, the
// cursor added to `seen`. Decode for a `hasNextPage` that is no boolean, or
// a cursor that is no valid cursor or was seen before.
std::expected<std::variant<EndOfList, std::string>, SourceControlError> next_page_cursor(
    const json::Value* connection, std::set<std::string>& seen);

// The threads of the pull request at the canonical `url`, in GitHub's order.
rt::Awaitable<std::expected<std::vector<api::ChangeRequestReviewThread>, SourceControlError>> fetch_review_threads(
    CommandRunner& runner, std::string url);

}  // namespace tessarin::engine::source_control
