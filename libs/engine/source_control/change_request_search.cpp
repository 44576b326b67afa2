/*
 * Turns a search request into a gh GraphQL call and the reply into a page. `search_pull_requests`
 * builds the arguments, runs gh and stamps the time; `read_search_run` then weighs exit status,
 * errors and data, and converts the nodes one by one. A node that cannot be converted fails the
 * page, while a null node is skipped. `fetch_change_request_page` sits on top as the fetch given
 * to the request cache: it repeats the search once for a renamed repository and encodes the page
 * as JSON.
 */
#include "engine/source_control/change_request_search.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/source_control/github_names.hpp"

namespace tessarin::engine::source_control {

// The variable names must match the fields `search_arguments` passes, and `first: 50` must match
// `page_size`. GitHub's ISSUE search covers pull requests as well, so the nodes are narrowed with
// `... on PullRequest`. The separate `repository` field brings back the repository's current name,
// which the rename handling and the reading of partial replies rely on.
const std::string_view pull_request_search_query =
    "query($search: String!, $owner: String!, $name: String!, $after: String) { repository(owner: $owner, name: "
    "$name) { nameWithOwner } search(query: $search, type: ISSUE, first: 50, after: $after) { issueCount pageInfo "
    "{ hasNextPage endCursor } nodes { ... on PullRequest { author { login } headRefOid viewerDidAuthor "
    "viewerLatestReviewRequest { id } reviewRequests(first: 100) { nodes { id } pageInfo { hasNextPage } } "
    "statusCheckRollup { commit { oid } state contexts { totalCount checkRunCountsByState { state count } "
    "statusContextCountsByState { state count } } } number title url state isDraft mergeable reviewDecision "
    "createdAt updatedAt additions deletions repository { nameWithOwner } } } } }";

namespace {

// Equal to the `first` value in the query; a longer reply is cut to it.
constexpr std::size_t page_size = 50;

std::unexpected<SourceControlError> failure(SourceControlErrorKind kind) {
  return std::unexpected(SourceControlError{kind});
}

bool has_white_space(std::string_view text) { return text::find_white_space(text) != std::string_view::npos; }

api::PullRequestState item_state(GhPullRequestState state) {
  switch (state) {
    case GhPullRequestState::Open: return api::PullRequestState::Open;
    case GhPullRequestState::Closed: return api::PullRequestState::Closed;
    case GhPullRequestState::Merged: break;
  }
  return api::PullRequestState::Merged;
}

api::Mergeability item_mergeability(GhMergeable mergeable) {
  switch (mergeable) {
    case GhMergeable::Mergeable: return api::Mergeability::Mergeable;
    case GhMergeable::Conflicting: return api::Mergeability::Conflicting;
    case GhMergeable::Unknown: break;
  }
  return api::Mergeability::Unknown;
}

// No decision at all becomes Unknown, which is kept apart from an explicit ReviewRequired.
api::ReviewDecision item_review(const std::optional<GhReviewDecision>& decision) {
  if (!decision) return api::ReviewDecision::Unknown;
  switch (*decision) {
    case GhReviewDecision::Approved: return api::ReviewDecision::Approved;
    case GhReviewDecision::ChangesRequested: return api::ReviewDecision::ChangesRequested;
    case GhReviewDecision::ReviewRequired: break;
  }
  return api::ReviewDecision::ReviewRequired;
}

// Merged counts as closed, in step with GitHub's `is:closed`, which also finds merged pull
// requests.
bool suits(api::ChangeRequestStateFilter filter, api::PullRequestState state) {
  switch (filter) {
    case api::ChangeRequestStateFilter::Open: return state == api::PullRequestState::Open;
    case api::ChangeRequestStateFilter::Closed: return state != api::PullRequestState::Open;
    case api::ChangeRequestStateFilter::All: break;
  }
  return true;
}

// The reply with every node's rollup read: any part that does not fit
// makes the whole reply unreadable.
struct ReadReply {
  GhSearchResponse reply;
  std::vector<std::optional<GhCiRollup>> rollups;  // one per node
};

std::optional<ReadReply> read_reply(std::string_view text) {
  auto reply = json::read<GhSearchResponse>(text);
  if (!reply) return std::nullopt;
  ReadReply out{std::move(*reply), {}};
  for (const auto& node : out.reply.data.search.nodes) {
    if (!node) {
      // A null node gets an empty slot so that indexes stay aligned: for nodes A, null, B the
      // rollup of B is still at index 2.
      out.rollups.emplace_back();
      continue;
    }
    auto rollup = read_ci_rollup(node->metadata);
    // An unreadable rollup rejects the reply as a whole, not just its node.
    if (!rollup) return std::nullopt;
    out.rollups.push_back(std::move(*rollup));
  }
  return out;
}

}  // namespace

// Open and authored for acme/app gives "is:pr is:open author:@me repo:acme/app sort:updated-desc".
// GitHub resolves `@me` to the account gh is signed in with. An All value adds no term.
std::string search_string(const SearchRequest& request) {
  std::string out = "is:pr ";
  switch (request.state) {
    case api::ChangeRequestStateFilter::Open: out += "is:open "; break;
    case api::ChangeRequestStateFilter::Closed: out += "is:closed "; break;
    case api::ChangeRequestStateFilter::All: break;
  }
  switch (request.filter) {
    case api::ChangeRequestFilter::Authored: out += "author:@me "; break;
    case api::ChangeRequestFilter::Reviewing: out += "review-requested:@me "; break;
    case api::ChangeRequestFilter::All: break;
  }
  return out + "repo:" + request.repository + " sort:updated-desc";
}

std::expected<std::vector<std::string>, SourceControlError> search_arguments(const SearchRequest& request) {
  auto slash = request.repository.find('/');
  // Splits at the first slash: "acme/app" gives owner "acme" and name "app".
  if (slash == std::string::npos) return failure(SourceControlErrorKind::UnsupportedRepository);
  // `-f` passes each value as a raw string, so gh does not turn text such as "123" or "true" into
  // another type, which the String variables would refuse.
  std::vector<std::string> args = {"api",
                                   "graphql",
                                   "-f",
                                   "query=" + std::string(pull_request_search_query),
                                   "-f",
                                   "owner=" + request.repository.substr(0, slash),
                                   "-f",
                                   "name=" + request.repository.substr(slash + 1),
                                   "-f",
                                   "search=" + search_string(request)};
  // Left out for the first page; `$after` is nullable in the query, so GitHub then starts at the
  // beginning.
  if (request.after) {
    args.emplace_back("-f");
    args.push_back("after=" + *request.after);
  }
  return args;
}

std::expected<api::ChangeRequestListItem, SourceControlError> list_item_from_node(
    const GhSearchPullRequest& node, const std::optional<GhCiRollup>& rollup) {
  auto decode = failure(SourceControlErrorKind::Decode);
  auto repository = std::string(text::trim(node.repository.name_with_owner));
  auto slash = repository.find('/');
  // Requires exactly one slash with text on both sides and no white space: "acme/app" passes,
  // while "/app", "acme/" and "a/b/c" are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == repository.size() ||
      repository.find('/', slash + 1) != std::string::npos || has_white_space(repository))
    return decode;
  if (node.number == 0) return decode;
  // Runs of white space, line breaks included, become single spaces, so "  Fix   bug " turns into
  // "Fix bug". A title with no words is refused.
  std::string title;
  for (auto word : text::split_white_space(node.title)) {
    if (!title.empty()) title += ' ';
    title += word;
  }
  if (title.empty()) return decode;
  auto url = normalized_web_url(node.url);
  if (!url) return decode;
  // Takes the node's metadata together with the rollup read for the same index; head id, CI state
  // and review request come from this summary.
  auto summary = summarize_pull_request_metadata(node.metadata, rollup);
  // A null author is kept as an empty login instead of failing the node.
  return api::ChangeRequestListItem{
      .provider = "github",
      .author = {node.author ? node.author->login : std::string()},
      .repository = std::move(repository),
      .head_ref_oid = std::move(summary.head_ref_oid),
      .ci = summary.ci,
      .viewer_did_author = node.metadata.viewer_did_author,
      .viewer_review_requested = summary.viewer_review_requested,
      .number = node.number,
      .title = std::move(title),
      .url = std::move(*url),
      .state = item_state(node.state),
      .is_draft = node.is_draft,
      .review_decision = item_review(node.review_decision),
      .additions = node.additions,
      .deletions = node.deletions,
      .mergeability = item_mergeability(node.mergeable),
      .created_at = node.created_at,
      .updated_at = node.updated_at,
  };
}

// Decides in order: no run at all, truncated output, unreadable output, failed run without a
// repository, then the nodes. For bad output, gh's exit status picks the error: Decode after a
// success, otherwise the kind read from stderr.
std::expected<SearchPage, SourceControlError> read_search_run(RunResult run, const SearchRequest& request,
                                                              Timestamp now) {
  if (!run) {
    if (run.error().not_found()) return failure(SourceControlErrorKind::CliUnavailable);
    if (run.error().kind == RunErrorKind::TimedOut) return failure(SourceControlErrorKind::Timeout);
    return failure(SourceControlErrorKind::CommandFailed);
  }
  // A failed gh still prints GraphQL's partial data; it is used when it
  // names the repository.
  auto failed_run = failure(classify_gh_failure(run->stderr_bytes));
  // Cut-off output is refused before parsing, since its JSON would be incomplete.
  if (run->stdout_truncated) return run->success ? failure(SourceControlErrorKind::Decode) : failed_run;
  auto read = read_reply(run->stdout_bytes);
  if (!read) return run->success ? failure(SourceControlErrorKind::Decode) : failed_run;
  auto& data = read->reply.data;
  // Past this point a failed run has named its repository, so its partial data is read like a full
  // reply.
  if (!run->success && !data.repository) return failed_run;

  SearchPage out;
  if (data.repository) {
    if (!is_repository_name(data.repository->name_with_owner)) return failure(SourceControlErrorKind::Decode);
    out.canonical_name = data.repository->name_with_owner;
  }
  auto& nodes = data.search.nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // `rollups` has one slot per node, null nodes included, so the same index serves both.
    auto item = list_item_from_node(*nodes[i], read->rollups[i]);
    if (!item) return std::unexpected(item.error());
    // An item outside the requested state means the reply does not answer the search, so the page
    // fails instead of showing it.
    if (!suits(request.state, item->state)) return failure(SourceControlErrorKind::Decode);
    out.page.items.push_back(std::move(*item));
  }
  // With errors in the reply, a missing CI or viewer field may just be one that failed to load, so
  // these are reset to unknown for all items.
  const bool partial = !read->reply.errors.empty();
  for (auto& item : out.page.items) {
    if (partial) {
      item.ci = api::ChangeRequestCi{};
      item.viewer_did_author.reset();
      item.viewer_review_requested.reset();
    }
    // Comes after the reset on purpose: the search term itself already established the flag, so it
    // holds even for a partial reply.
    if (request.filter == api::ChangeRequestFilter::Authored) item.viewer_did_author = true;
    if (request.filter == api::ChangeRequestFilter::Reviewing) item.viewer_review_requested = true;
  }
  // Cut before sorting, so the items kept are the first 50 in GitHub's order.
  if (out.page.items.size() > page_size) out.page.items.resize(page_size);
  // Newest update first; equal times are ordered by repository and then by lower number, so #7
  // comes before #9 and the order does not depend on the reply's.
  std::stable_sort(out.page.items.begin(), out.page.items.end(), [](const auto& a, const auto& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    if (a.repository != b.repository) return a.repository < b.repository;
    return a.number < b.number;
  });
  const auto& info = data.search.page_info;
  // A page left without items gets no cursor, even if GitHub reports more, so a caller following
  // cursors stops there.
  if (info && info->has_next_page && !out.page.items.empty())
    out.page.next_cursor = page_cursor_or_none(info->end_cursor);
  // GitHub's count for the whole search, not the number of items on this page.
  out.page.total_count = data.search.issue_count;
  out.page.fetched_at = proto::UtcTime{now};
  return out;
}

// Runner and clock are references and have to outlive the coroutine.
rt::Awaitable<std::expected<SearchPage, SourceControlError>> search_pull_requests(CommandRunner& runner,
                                                                                 const rt::Clock& clock,
                                                                                 SearchRequest request) {
  auto args = search_arguments(request);
  if (!args) co_return std::unexpected(args.error());
  auto run = co_await runner.run(gh_command(std::move(*args)));
  // Read after gh has finished, so `fetched_at` marks when the answer arrived rather than when it
  // was asked for.
  auto now = Timestamp(std::chrono::milliseconds(clock.wall_ms()));
  co_return read_search_run(std::move(run), request, now);
}

// An exception escaping here ends the fetch task without a result: the
// request cache gives its waiters CommandFailed and stores nothing.
rt::Awaitable<FetchResult> fetch_change_request_page(std::shared_ptr<CommandRunner> runner, const rt::Clock& clock,
                                                     SearchRequest request) {
  auto found = co_await search_pull_requests(*runner, clock, request);
  // Needs a first page, no items and a name that differs in more than letter case. Asking for
  // "acme/old" when GitHub names "acme/new" searches again, while "Acme/App" against "acme/app" is
  // simply an empty page.
  if (found && !request.after && found->page.items.empty() && found->canonical_name &&
      !text::equals_ignoring_ascii_case(*found->canonical_name, request.repository)) {
    // A renamed repository: its old name's search finds nothing.
    SearchRequest renamed = request;
    renamed.repository = *found->canonical_name;
    // Replaces the first result, errors included, and is not checked for another rename, so a
    // fetch runs at most two searches.
    found = co_await search_pull_requests(*runner, clock, std::move(renamed));
  }
  if (!found) co_return std::unexpected(found.error());
  // A page that cannot be encoded is reported as Decode, so the cache receives either a complete
  // JSON value or an error.
  auto value = json::to_value_checked(found->page);
  if (!value) co_return failure(SourceControlErrorKind::Decode);
  co_return std::move(*value);
}

}  // namespace tessarin::engine::source_control
