#include "engine/source_control/source_control_service.hpp"

#include "engine/source_control/source_control.hpp"
#include "engine/source_control/source_control_methods.hpp"

namespace tessarin::engine::source_control {

graph::ServiceDecl source_control_service() {
  return {.name = "source control",
          .needs = {},
          .provides = {graph::handle<SourceControl>()},
          .method_needs = {},
          // Fetch tasks need the runtime: an engine opened without one
          // answers the change-request arms with a failure.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            if (!facts.executor) return {};
            const auto& clock = rt::system_clock();
            scope.provide(std::make_shared<SourceControl>(SourceControlOptions{
                .runner = std::make_shared<SystemCommandRunner>(),
                .store = std::make_shared<ChangeRequestStore>(facts.data_dir / change_request_store_file, clock),
                .executor = facts.executor,
                .clock = &clock,
                .env = facts.env}));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto source_control = scope.need<SourceControl>()) co_await source_control->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_source_control_methods(table, scope.need<SourceControl>());
          }};
}

}  // namespace tessarin::engine::source_control
