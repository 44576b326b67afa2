/*
 * Turns a checkout inspection into at most one pull request summary by running gh and ranking what
 * it lists. `find_change_request` tries the head candidates in order, and the first non-empty
 * listing is filtered and sorted by `branch_pull_requests`, whose front element becomes the
 * summary. A gh failure or unreadable listing ends the search with an error, while finding no
 * match is a success with an empty optional.
 */
#include "engine/source_control/checkout_change_request.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "engine/source_control/gh_requests.hpp"

namespace tessarin::engine::source_control {

// What `gh repo view --json defaultBranchRef` prints (other keys ignored).
struct GhBranchRef {
  std::string name;
};
TESSARIN_JSON_RECORD(GhBranchRef, "GhBranchRef", (name, "name", required));

// The key may be absent; the default branch then counts as unknown and the read still succeeds.
struct GhRepoView {
  std::optional<GhBranchRef> default_branch_ref;
};
TESSARIN_JSON_RECORD(GhRepoView, "GhRepoView", (default_branch_ref, "defaultBranchRef", default_absent));

namespace {

// With prompts disabled gh fails where it would otherwise wait for an answer that nobody can give
// here.
CommandRequest gh_in_checkout(std::vector<std::string> args, const std::string& root) {
  return CommandRequest{.program = "gh",
                        .args = std::move(args),
                        .env = {{"GH_PROMPT_DISABLED", "1"}},
                        .stdin_bytes = std::nullopt,
                        .cwd = std::filesystem::path(root),
                        .timeout = std::chrono::seconds(20),
                        .max_output_bytes = 1024 * 1024};
}

// Dereferences host, owner and name, so the caller has to check them first; the argument then
// reads like "github.com/acme/app". Each failure becomes nullopt, an unknown default branch, and
// does not fail the search.
rt::Awaitable<std::optional<std::string>> repository_default_branch(CommandRunner& runner,
                                                                    const CheckoutInspection& inspection) {
  std::vector<std::string> args = {"repo", "view"};
  args.push_back(*inspection.host + "/" + *inspection.owner + "/" + *inspection.name);
  args.emplace_back("--json");
  args.emplace_back("defaultBranchRef");
  auto run = co_await runner.run(gh_in_checkout(std::move(args), inspection.root));
  auto output = gh_outcome(std::move(run));
  if (!output) co_return std::nullopt;
  auto view = json::read<GhRepoView>(std::string_view(output->stdout_bytes));
  if (!view || !view->default_branch_ref) co_return std::nullopt;
  co_return view->default_branch_ref->name;
}

// One argument for the head: a head name never reads as an option of its own.
std::vector<std::string> pr_list_args(const std::string& head) {
  return {"pr", "list", "--head=" + head, "--state", "all", "--limit", "20", "--json",
          std::string(pull_request_read_fields)};
}

}  // namespace

std::vector<GhPullRequest> branch_pull_requests(std::vector<GhPullRequest> listed, std::string_view head_branch,
                                                std::string_view owner,
                                                const std::optional<std::string>& default_branch) {
  const bool open_only = default_branch && *default_branch == head_branch;
  std::erase_if(listed, [&](const GhPullRequest& pr) {
    if (pr.head_ref_name != head_branch) return true;
    // A pull request without a head owner cannot be matched to the checkout and is dropped. The
    // owner test keeps out forks that use the same branch name.
    if (!pr.head_repository_owner || !text::equals_ignoring_ascii_case(pr.head_repository_owner->login, owner))
      return true;
    return open_only && pr.state != GhPullRequestState::Open;
  });
  // Open comes first, then a known update time, then the later time, then the higher number. Open
  // #12 without a time, open #15 with one and merged #20 with one end up as #15, #12, #20.
  std::stable_sort(listed.begin(), listed.end(), [](const GhPullRequest& a, const GhPullRequest& b) {
    bool a_open = a.state == GhPullRequestState::Open, b_open = b.state == GhPullRequestState::Open;
    if (a_open != b_open) return a_open;
    if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
    if (a.updated_at && *a.updated_at != *b.updated_at) return *a.updated_at > *b.updated_at;
    return a.number > b.number;
  });
  return listed;
}

rt::Awaitable<CheckoutChangeRequest> find_change_request(CommandRunner& runner, const CheckoutInspection& inspection) {
  if (!inspection.host || !inspection.owner || !inspection.name)
    co_return std::unexpected(SourceControlError{SourceControlErrorKind::UnsupportedRepository});
  for (const auto& name : inspection.head_candidates) {
    auto run = co_await runner.run(gh_in_checkout(pr_list_args(name), inspection.root));
    auto output = gh_outcome(std::move(run));
    if (!output) co_return std::unexpected(output.error());
    auto listed = json::read<std::vector<GhPullRequest>>(std::string_view(output->stdout_bytes));
    if (!listed) co_return std::unexpected(SourceControlError{SourceControlErrorKind::Decode});
    if (listed->empty()) continue;

    auto default_branch = inspection.default_branch;
    // The default branch matters only for dropping pull requests that are not open, so the extra
    // gh run is spent only if the listing has one with this head branch.
    if (!default_branch && std::any_of(listed->begin(), listed->end(), [&](const GhPullRequest& pr) {
          return pr.head_ref_name == inspection.head_branch && pr.state != GhPullRequestState::Open;
        }))
      default_branch = co_await repository_default_branch(runner, inspection);
    // Matches against the plain head branch and not `name`, which may carry an owner, as in
    // "acme:fix".
    auto kept = branch_pull_requests(std::move(*listed), inspection.head_branch, *inspection.owner, default_branch);
    // Ends the search even if candidates remain: only an empty listing moves on to the next name.
    if (kept.empty()) co_return std::optional<registry::ChangeRequestSummary>{};
    auto summary = into_summary(kept.front());
    if (!summary) co_return std::unexpected(SourceControlError{SourceControlErrorKind::Decode});
    co_return std::optional(std::move(*summary));
  }
  co_return std::optional<registry::ChangeRequestSummary>{};
}

}  // namespace tessarin::engine::source_control
