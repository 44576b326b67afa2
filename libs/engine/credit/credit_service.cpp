/*
 * Declares how the engine opens commit credit: the platform variable decides whether this is a
 * cloud machine, the setting is loaded from the data folder, and the same object goes to the run
 * gate and to the method table.
 */
#include "engine/credit/credit_service.hpp"

#include "base/text/unicode.hpp"
#include "engine/credit/credit_methods.hpp"
#include "engine/credit/run_gate.hpp"

namespace tessarin::engine::credit {

graph::ServiceDecl credit_service() {
  return {.name = "commit credit",
          .needs = {},
          .provides = {graph::handle<CommitCredit>(), graph::handle<RunGate>()},
          // Commit credit from its settings file, in the gate of agent runs.
          // A cloud machine always credits.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& env = scope.facts().env;
            auto platform = env.text("TESSARIN_DEVICE_PLATFORM");
            // Spaces around the value don't matter but case does: " cloud " counts, "Cloud" does
            // not, and an unset variable means no cloud.
            const bool cloud = platform && text::trim(*platform) == "cloud";
            auto credit = CommitCredit::load(scope.facts().data_dir, cloud, env);
            // The gate takes its copy first; after the move below it would get an empty pointer
            // and runs would start without credit.
            scope.provide(std::make_shared<RunGate>(credit));
            scope.provide(std::move(credit));
            return {};
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_commit_credit_methods(table, scope.need<CommitCredit>());
          }};
}

}  // namespace tessarin::engine::credit
