// The board's GitHub search: one page of a repository's pull requests by
// filter and state through `gh api graphql`, checked whole and turned into
// list items, and the fetch of one request-cache key, which searches again
// under GitHub's current name when a renamed repository's first page comes
// back empty.
//
// Free coroutines without shared state; each search is one gh run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/change_requests/change_request_page.hpp"
#include "api/change_requests/change_request_params.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/gh_requests.hpp"
#include "engine/source_control/github_records.hpp"

namespace tessarin::engine::source_control {

// The GraphQL operation, sent byte for byte.
extern const std::string_view pull_request_search_query;

struct SearchRequest {
  std::string repository;  // owner/name as the caller names it
  std::optional<std::string> after;
  api::ChangeRequestFilter filter = api::ChangeRequestFilter::Authored;
  api::ChangeRequestStateFilter state = api::ChangeRequestStateFilter::Open;
};

struct SearchPage {
  api::ChangeRequestPage page;
  std::optional<std::string> canonical_name;  // the repository's name as GitHub reports it
};

// "is:pr " + state + filter + "repo:" + repository + " sort:updated-desc".
std::string search_string(const SearchRequest& request);

// gh's arguments for the search (10, or 12 with a cursor); fails for a
// repository without "/".
std::expected<std::vector<std::string>, SourceControlError> search_arguments(const SearchRequest& request);

// The page a gh run of the search gives, checked whole: no partial pages.
// `now` is the page's fetch time.
std::expected<SearchPage, SourceControlError> read_search_run(RunResult run, const SearchRequest& request,
                                                              Timestamp now);

// One node as a list item; Decode for a node that fails a check.
std::expected<api::ChangeRequestListItem, SourceControlError> list_item_from_node(const GhSearchPullRequest& node,
                                                                                 const std::optional<GhCiRollup>& rollup);

// The page's fetch time is the clock's wall time.
rt::Awaitable<std::expected<SearchPage, SourceControlError>> search_pull_requests(CommandRunner& runner,
                                                                                 const rt::Clock& clock,
                                                                                 SearchRequest request);

// The body of the request-cache fetch of one list key: the page's JSON value
// or the failure.
rt::Awaitable<FetchResult> fetch_change_request_page(std::shared_ptr<CommandRunner> runner, const rt::Clock& clock,
                                                     SearchRequest request);

}  // namespace tessarin::engine::source_control
