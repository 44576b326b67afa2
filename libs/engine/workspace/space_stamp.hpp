// The git identity stamp of SpaceWatchers: repos::stamp_space_git_identity
// writing into the workspace host's replica, which announces the change
// (revision bump, room client nudge) when the stamp queued anything.
#pragma once

#include <memory>

#include "engine/repos/repo_context.hpp"
#include "engine/workspace/space_watchers.hpp"

namespace tessarin::engine::workspace {

SpaceStamp git_space_stamp(std::shared_ptr<const repos::RepoContext> context, std::shared_ptr<Registry> registry);

}  // namespace tessarin::engine::workspace
