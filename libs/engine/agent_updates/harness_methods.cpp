/*
 * Builds the two harness arms over one shared copy of the services and adds them to the method
 * table.
 */
#include "engine/agent_updates/harness_methods.hpp"

#include "api/harness/harness_params.hpp"
#include "engine/agent_updates/harness_enablement.hpp"
#include "engine/agent_updates/model_list.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::agent_updates {

Result<void> register_harness_methods(dispatch::MethodTableBuilder& table, HarnessMethodServices services) {
  using dispatch::make_arm;
  // The arms outlive this call, so they share ownership of the services instead of referring to
  // the parameter.
  auto s = std::make_shared<HarnessMethodServices>(std::move(services));

  auto enable = make_arm<api::SetHarnessEnabledParams>(
      [s](api::SetHarnessEnabledParams params) -> rt::Awaitable<Result<std::vector<harness::HarnessInfo>>> {
        auto changed = co_await set_harness_enabled(*s->harnesses, params, s->save_disabled);
        if (!changed) co_return std::unexpected(changed.error());
        // Has to follow the switch, because the reconcile reads the enabled kinds afresh; a
        // refused switch has already returned and leaves the update states alone.
        if (s->updates) co_await s->updates->reconcile_enabled_harnesses();
        co_return co_await s->harnesses->infos();
      });
  if (auto r = table.add(api::Method::SetHarnessEnabled, std::move(enable)); !r) return r;

  auto models = make_arm<api::ListModelsParams>([s](api::ListModelsParams params) {
    return list_models(s->harnesses, s->data_dir, params, s->clock);
  });
  return table.add(api::Method::ListModels, std::move(models));
}

}  // namespace tessarin::engine::agent_updates
