#include "engine/simulators/simulators_service.hpp"

#include "engine/simulators/simulator_methods.hpp"
#include "engine/simulators/simulators.hpp"

namespace tessarin::engine::simulators {

graph::ServiceDecl simulators_service() {
  return {.name = "simulators",
          .needs = {graph::handle<harness::executable::ExecutableCache>()},
          .provides = {graph::handle<Simulators>()},
          .method_needs = {},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            scope.provide(Simulators::load({.data_dir = facts.data_dir,
                                            .env = facts.env,
                                            .clock = facts.clock,
                                            .executor = facts.executor,
                                            .executables = scope.need<harness::executable::ExecutableCache>()}));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto s = scope.need<Simulators>()) co_await s->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            return register_simulator_methods(table, scope.need<Simulators>());
          }};
}

}  // namespace tessarin::engine::simulators
