// A GitHub repository's pull requests for the pull-request triggers,
// through gh: the 40 most recently updated open and 10 merged pull requests
// with labels, review requests, reviews, comments, review comments and the
// check suites of the head commit, in one GraphQL request; and the login gh
// acts as.
//
// Coroutines without shared state; gh runs through the automations' process
// runner under its time limits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/automations/pr_records.hpp"

namespace tessarin::engine::automations {

// (owner, name) of "owner/name"; none for anything else.
std::optional<std::pair<std::string, std::string>> split_repo(std::string_view repo);

// The GraphQL query of the fetch.
std::string pull_requests_query();

// The reply's pull requests by number; the first GraphQL error's message,
// "GitHub error" or "repository not found" otherwise.
Result<PullRequestMap> decode_pull_requests(const json::Value& reply);

// The viewer's login from `gh api user`; none on any failure.
rt::Awaitable<std::optional<std::string>> viewer_login(const rt::Clock& clock, env::Environment env);

rt::Awaitable<Result<PullRequestMap>> fetch_pull_requests(std::string repo, const rt::Clock& clock,
                                                          env::Environment env);

}  // namespace tessarin::engine::automations
