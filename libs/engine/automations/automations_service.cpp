#include "engine/automations/automations_service.hpp"

#include "engine/automations/automation_host.hpp"
#include "engine/automations/automations_methods.hpp"
#include "engine/automations/engine_host_ops.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::automations {

graph::ServiceDecl automations_service() {
  return {.name = "automations",
          .needs = {graph::handle<workspace::WorkspaceHost>()},
          .provides = {graph::handle<AutomationHost>()},
          // The store, the run database and the first view, from the data folder.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto host = AutomationHost::open(
                {.data_folder = scope.facts().data_dir,
                 .ops = std::make_shared<EngineHostOps>(scope.facts().device_id,
                                                        scope.need<workspace::WorkspaceHost>())});
            if (!host) return fail(std::move(host.error()));
            scope.provide(std::move(*host));
            return {};
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_automations_methods(table, scope.need<AutomationHost>());
          }};
}

}  // namespace tessarin::engine::automations
