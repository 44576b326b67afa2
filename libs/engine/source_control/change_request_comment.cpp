#include "engine/source_control/change_request_comment.hpp"

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "engine/source_control/change_request_fetch.hpp"
#include "engine/source_control/gh_requests.hpp"

namespace tessarin::engine::source_control {

namespace {

std::unexpected<SourceControlError> failure(SourceControlErrorKind kind) {
  return std::unexpected(SourceControlError{kind});
}

CommandRequest post_command(const std::string& path, const std::string& body) {
  auto request = gh_command({"api", "--method", "POST", path, "--input", "-"});
  request.stdin_bytes = json::write(json::Value(json::Object({{"body", json::Value(body)}})));
  return request;
}

}  // namespace

bool is_postable_comment(std::string_view body) {
  return body.size() <= max_comment_bytes && !text::trim(body).empty();
}

std::expected<api::ChangeRequestComment, SourceControlError> posted_comment(const CommandOutput& output) {
  if (output.stdout_truncated) return failure(SourceControlErrorKind::Decode);
  auto reply = json::parse(output.stdout_bytes);
  if (!reply) return failure(SourceControlErrorKind::Decode);
  const json::Value* body = reply->find("body");
  if (!body || !body->is_string()) return failure(SourceControlErrorKind::Decode);
  const json::Value* user = reply->find("user");
  return api::ChangeRequestComment{.id = json::string_or_empty(reply->find("node_id")),
                                   .url = json::string_or_empty(reply->find("html_url")),
                                   .reply_to = std::nullopt,
                                   .viewer_did_author = true,
                                   .author = {json::string_or_empty(user ? user->find("login") : nullptr)},
                                   .body = body->as_string(),
                                   .created_at = json::string_or_empty(reply->find("created_at"))};
}

rt::Awaitable<std::expected<api::ChangeRequestComment, SourceControlError>> post_change_request_comment(
    SourceControl& source_control, api::PostChangeRequestCommentParams params) {
  auto canonical = canonical_change_request_url(params.url);
  if (!canonical) co_return std::unexpected(canonical.error());
  if (!is_postable_comment(params.body)) co_return failure(SourceControlErrorKind::Decode);
  auto pieces = pull_request_url_pieces(*canonical);
  if (!pieces) co_return failure(SourceControlErrorKind::UnsupportedRepository);
  auto path = "repos/" + pieces->owner + "/" + pieces->name + "/issues/" + pieces->number + "/comments";
  auto run = co_await source_control.runner().run(post_command(path, params.body));
  if (run && run->success) source_control.cache().invalidate_prefix(change_request_detail_key_prefix(*canonical));
  if (!run || !run->success || run->stdout_truncated) {
    auto outcome = gh_outcome(std::move(run));
    if (!outcome) co_return std::unexpected(outcome.error());
  }
  co_return posted_comment(*run);
}

}  // namespace tessarin::engine::source_control
