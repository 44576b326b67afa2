#include "engine/repos/repos_service.hpp"

#include "doc/registry/tables.hpp"
#include "engine/repos/git_avatars.hpp"
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/repos/repo_methods.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::repos {

graph::ServiceDecl repos_service() {
  return {.name = "repositories",
          .needs = {},
          .provides = {},
          .method_needs = {graph::handle<RepoContext>(), graph::handle<ProjectActionsStore>(),
                           graph::handle<GitAvatars>(), graph::handle<workspace::WorkspaceHost>(),
                           graph::handle<AfterFetch>()},
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            std::function<void()> fetched;
            if (auto after = scope.need<AfterFetch>()) fetched = after->notify;
            RepoServices services{.context = scope.need<RepoContext>(),
                                  .fetched = std::move(fetched),
                                  .find_space = {},
                                  .find_chat = {},
                                  .project_actions = scope.need<ProjectActionsStore>(),
                                  .avatars = scope.need<GitAvatars>()};
            if (auto host = scope.need<workspace::WorkspaceHost>()) {
              services.find_space = [host](std::string_view id) {
                return host->read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, id); });
              };
              services.find_chat = [host](std::string_view id) {
                return host->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, id); });
              };
            }
            return register_repo_methods(table, std::move(services));
          }};
}

}  // namespace tessarin::engine::repos
