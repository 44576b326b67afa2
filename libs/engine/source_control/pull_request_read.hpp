// Reading one pull request with `gh pr view --json`: a given one (URL,
// number or branch) or, without a selector, the pull request of the branch
// checked out in the folder. Gives the summary that chats keep of their
// linked pull requests and the time of its last update.
//
// A free coroutine over the command runner; dropping it kills gh.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/runtime/task.hpp"
#include "doc/registry/pull_requests.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/github_records.hpp"
#include "engine/source_control/source_control_error.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::engine::source_control {

// The fields asked of gh, as one argument.
inline constexpr std::string_view pull_request_read_fields =
    "number,title,url,state,baseRefName,headRefName,updatedAt,isCrossRepository,headRepositoryOwner";

struct GhPullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  GhPullRequestState state = GhPullRequestState::Open;
  std::string base_ref_name;
  std::string head_ref_name;
  std::optional<proto::UtcTime> updated_at;
  bool is_cross_repository = false;
  std::optional<GhLogin> head_repository_owner;
};
TESSARIN_JSON_RECORD(GhPullRequest, "GhPullRequest", (number, "number", required), (title, "title", required),
                     (url, "url", required), (state, "state", required),
                     (base_ref_name, "baseRefName", required), (head_ref_name, "headRefName", required),
                     (updated_at, "updatedAt", default_absent),
                     (is_cross_repository, "isCrossRepository", required),
                     (head_repository_owner, "headRepositoryOwner", default_absent));

struct PullRequestRead {
  registry::ChangeRequestSummary summary;
  std::optional<proto::UtcTime> updated_at;
};

// Decode for a number 0, a blank title or branch, or a URL that is not an
// absolute http(s) URL with a host.
std::expected<registry::ChangeRequestSummary, SourceControlError> into_summary(const GhPullRequest& pr);

// gh's arguments: "pr", "view", the selector when given, "--json", the fields.
CommandRequest gh_pr_view_command(std::optional<std::string> selector, std::optional<std::filesystem::path> folder);

// The read of one gh run's outcome.
std::expected<PullRequestRead, SourceControlError> read_pull_request_run(RunResult run);

rt::Awaitable<std::expected<PullRequestRead, SourceControlError>> gh_pr_view(
    CommandRunner& runner, std::optional<std::string> selector, std::optional<std::filesystem::path> folder);

}  // namespace tessarin::engine::source_control
