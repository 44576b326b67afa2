// The RPC arms of workspace search: SearchWorkspaceFiles,
// SearchWorkspaceContent, WarmWorkspaceSearch, SearchFiles,
// SearchHomeFolders and ReleaseHomeFolderSearch.
//
// Each arm resolves its target anew, runs its worker on the blocking pool
// and answers within 6 seconds of the clock; past that the call fails with
// the method's "... timed out" text and the worker is told to stop (the
// searches then end at their next file, leaving no thread behind). A
// worker that ends without an answer (an exception ended its work) fails
// the call with the method's "... worker exited" text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/files/workspace_target.hpp"
#include "engine/search/search_host.hpp"

namespace tessarin::engine::search {

// The files a chat read and edited lately and its checkout's changed
// files, most recent first, absolute or relative to the chat's folder:
// what SearchFiles offers for an empty query. Blocking (it may open the
// chat); never fails, a chat it cannot read gives fewer. Provided by the
// checkout diffs, which see both the chat and its checkout.
struct ChatRecentFiles {
  std::function<std::vector<std::string>(const std::string& chat_id)> list;
};

struct SearchServices {
  std::shared_ptr<WorkspaceSearchHost> host;
  std::shared_ptr<const files::TargetContext> targets;
  std::reference_wrapper<const rt::Clock> clock;
  // None: an empty query offers the index's matches alone.
  std::shared_ptr<const ChatRecentFiles> recent = nullptr;
};

// SearchHomeFolders' limit: 20 when absent, at most 50.
std::size_t home_folder_limit(std::optional<std::uint16_t> asked);

Result<void> register_search_methods(dispatch::MethodTableBuilder& table, SearchServices services);

}  // namespace tessarin::engine::search
