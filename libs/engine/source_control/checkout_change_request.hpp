// The pull request of a checkout's branch: gh lists the pull requests whose
// head is one of the branch's candidate names (the first name that lists
// any decides), keeps those from the checkout's own owner and head branch,
// and picks the open, most recently updated, highest-numbered one. The
// repository's default branch is asked only when an old pull request of the
// default branch could otherwise be taken for the branch's.
//
// A free coroutine over the command runner; gh runs one after another in
// the checkout's folder, and dropping it kills a running gh.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "doc/registry/pull_requests.hpp"
#include "engine/source_control/checkout_inspection.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/pull_request_read.hpp"
#include "engine/source_control/source_control_error.hpp"

namespace tessarin::engine::source_control {

using CheckoutChangeRequest = std::expected<std::optional<registry::ChangeRequestSummary>, SourceControlError>;

// The listed pull requests that belong to the branch, best first: head
// branch `head_branch`, head owner `owner` (ASCII case ignored), only open
// ones when the default branch is the head branch.
std::vector<GhPullRequest> branch_pull_requests(std::vector<GhPullRequest> listed, std::string_view head_branch,
                                                std::string_view owner, const std::optional<std::string>& default_branch);

rt::Awaitable<CheckoutChangeRequest> find_change_request(CommandRunner& runner, const CheckoutInspection& inspection);

}  // namespace tessarin::engine::source_control
