// The change-request arms of source control: the board's pages, one change
// request's detail, diff and comments, the repository of a checkout and the
// watch of a checkout's pull request.
#pragma once

#include "engine/source_control/cloud_github_repos.hpp"

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/source_control/change_request_hub.hpp"
#include "engine/source_control/github_repos.hpp"
#include "engine/source_control/source_control.hpp"

namespace tessarin::engine::files {
struct TargetContext;
}

namespace tessarin::engine::source_control {

struct SourceControlArms {
  std::shared_ptr<SourceControl> source_control;
  std::shared_ptr<ChangeRequestHub> hub;
  // The known-checkout check of the methods that name a folder.
  std::shared_ptr<const files::TargetContext> targets;
  // The Cloud's listing of the user's GitHub repositories.
  std::shared_ptr<const CloudGithubRepos> cloud_repos;
  // The engine's own listing, on an engine with a credentials service;
  // it takes the place of the Cloud's.
  std::shared_ptr<const GithubListing> own_repos;
};

// Without a service (an engine opened outside a runtime) the arms answer
// "GitHub request failed" under the command_failed code; the checkout arms
// refuse every folder as unknown.
Result<void> register_source_control_methods(dispatch::MethodTableBuilder& table, SourceControlArms arms);

}  // namespace tessarin::engine::source_control
