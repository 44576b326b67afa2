// The RPC arms of workspace search: SearchWorkspaceFiles,
// SearchWorkspaceContent, WarmWorkspaceSearch, SearchFiles,
// SearchHomeFolders and ReleaseHomeFolderSearch.
//
// Each arm resolves its target anew, runs its worker on the blocking pool
// and answers within 6 seconds of the clock; past that the call fails with
// the method's "... timed out" text and the worker is told to stop (the
// searches then end at their next file, leaving no thread behind).
#pragma once

#include <memory>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/files/workspace_target.hpp"
#include "engine/search/search_host.hpp"

namespace tessarin::engine::search {

struct SearchServices {
  std::shared_ptr<WorkspaceSearchHost> host;
  std::shared_ptr<const files::TargetContext> targets;
  std::reference_wrapper<const rt::Clock> clock;
};

Result<void> register_search_methods(dispatch::MethodTableBuilder& table, SearchServices services);

}  // namespace tessarin::engine::search
