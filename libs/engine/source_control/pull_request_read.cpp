/*
 * Asks gh for one pull request and turns its JSON into a checked summary with the time of the last
 * update. Building the command and reading the finished run are separate from running it, so only
 * gh_pr_view needs a runner. A run that failed keeps the kind gh_outcome gave it, while a reply
 * that does not read or lacks usable values becomes Decode.
 */
#include "engine/source_control/pull_request_read.hpp"

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "engine/source_control/gh_requests.hpp"

namespace tessarin::engine::source_control {

namespace {

std::unexpected<SourceControlError> decode() { return std::unexpected(SourceControlError{SourceControlErrorKind::Decode}); }

bool blank(std::string_view text) { return text::trim(text).empty(); }

registry::PullRequestState summary_state(GhPullRequestState state) {
  switch (state) {
    case GhPullRequestState::Open: return registry::PullRequestState::Open;
    case GhPullRequestState::Closed: return registry::PullRequestState::Closed;
    // Merged leaves the switch for the return below, which also gives every path through the
    // function a value.
    case GhPullRequestState::Merged: break;
  }
  return registry::PullRequestState::Merged;
}

}  // namespace

std::expected<registry::ChangeRequestSummary, SourceControlError> into_summary(const GhPullRequest& pr) {
  // A reply can match the record and still be unusable: the number 0 or a title or branch name of
  // whitespace alone is refused.
  if (pr.number == 0 || blank(pr.title) || blank(pr.base_ref_name) || blank(pr.head_ref_name)) return decode();
  // The summary carries the normalised address, not the reply's own text.
  auto url = normalized_web_url(pr.url);
  if (!url) return decode();
  return registry::ChangeRequestSummary{.provider = "github",
                                        .number = pr.number,
                                        .title = pr.title,
                                        .url = std::move(*url),
                                        .state = summary_state(pr.state),
                                        .base_ref = pr.base_ref_name,
                                        .head_ref = pr.head_ref_name};
}

CommandRequest gh_pr_view_command(std::optional<std::string> selector, std::optional<std::filesystem::path> folder) {
  std::vector<std::string> args = {"pr", "view"};
  // The selector must directly follow "pr view" as its argument. Without one, gh looks for the
  // pull request of the branch checked out in the folder, so the folder then decides the answer.
  if (selector) args.push_back(std::move(*selector));
  args.emplace_back("--json");
  args.emplace_back(pull_request_read_fields);
  // Unlike gh_command, this sets no GH_HOST and does pass a folder. The output limit is 1,048,576
  // bytes per stream; a standard output cut there ends as Decode in gh_outcome.
  return CommandRequest{.program = "gh",
                        .args = std::move(args),
                        .env = {{"GH_PROMPT_DISABLED", "1"}},
                        .stdin_bytes = std::nullopt,
                        .cwd = std::move(folder),
                        .timeout = std::chrono::seconds(20),
                        .max_output_bytes = 1024 * 1024};
}

std::expected<PullRequestRead, SourceControlError> read_pull_request_run(RunResult run) {
  // Comes before any parsing, so the output of a failed or cut run is never read as JSON.
  auto output = gh_outcome(std::move(run));
  if (!output) return std::unexpected(output.error());
  auto pr = json::read<GhPullRequest>(std::string_view(output->stdout_bytes));
  if (!pr) return decode();
  auto summary = into_summary(*pr);
  if (!summary) return std::unexpected(summary.error());
  // into_summary copies from the record, so the update time is still intact after the summary is
  // moved.
  return PullRequestRead{std::move(*summary), pr->updated_at};
}

// The runner must outlive the coroutine; selector and folder are moved into the request before the
// wait.
rt::Awaitable<std::expected<PullRequestRead, SourceControlError>> gh_pr_view(
    CommandRunner& runner, std::optional<std::string> selector, std::optional<std::filesystem::path> folder) {
  auto request = gh_pr_view_command(std::move(selector), std::move(folder));
  auto run = co_await runner.run(std::move(request));
  co_return read_pull_request_run(std::move(run));
}

}  // namespace tessarin::engine::source_control
