/*
 * Declares the search service in two stages that the host links. `open` gathers the clock, the
 * home folder, the file watch and the data folder's fence into options, and provides a
 * `WorkspaceSearchHost` made from them. `methods` then takes that host back out of the scope and
 * hands it, with the targets, to `register_search_methods`.
 */
#include "engine/search/search_service.hpp"

#include <system_error>

#include "engine/files/watch/fs_watch_bridge.hpp"
#include "engine/files/workspace_target.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/search/search_host.hpp"
#include "engine/search/search_methods.hpp"

namespace tessarin::engine::search {

graph::ServiceDecl search_service() {
  return {.name = "workspace search",
          .needs = {graph::handle<files::TargetContext>()},
          .provides = {graph::handle<WorkspaceSearchHost>()},
          .method_needs = {graph::handle<ChatRecentFiles>()},
          // The home folder made canonical, never indexed by the finder.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            SearchHostOptions options{.clock = scope.facts().clock, .scan_clock = scope.facts().clock};
            if (auto home = repos::user_home(scope.facts().env)) {
              std::error_code ec;
              auto canonical = std::filesystem::canonical(*home, ec);
              // When the home folder has no canonical path (it does not exist, say),
              // `options.home` keeps its default and the host still opens.
              if (!ec) options.home = canonical.string();
            }
            options.watch = files::FsWatchBridge::global();
            if (auto targets = scope.need<const files::TargetContext>()) options.fence = files::data_folder_fence(*targets);
            scope.provide(WorkspaceSearchHost::create(std::move(options)));
            return {};
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto host = scope.need<WorkspaceSearchHost>();
            std::shared_ptr<const files::TargetContext> targets = scope.need<const files::TargetContext>();
            // Without a host or targets no search method is registered, yet the stage succeeds;
            // `recent` is not tested, so its absence does not stop the registration.
            if (!host || !targets) return {};
            return register_search_methods(table, {.host = host,
                                                   .targets = targets,
                                                   .clock = scope.facts().clock,
                                                   .recent = scope.need<ChatRecentFiles>()});
          }};
}

}  // namespace tessarin::engine::search
