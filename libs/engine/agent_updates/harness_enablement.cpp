/*
 * Works in three steps: refuse what may not change, edit the registry's list of disabled kinds,
 * then pass the edited list to the saver. Every refusal returns before the list is touched, so a
 * refused request leaves nothing to undo.
 */
#include "engine/agent_updates/harness_enablement.hpp"

#include <algorithm>

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::agent_updates {

rt::Awaitable<Result<void>> set_harness_enabled(harness::HarnessRegistry& harnesses, api::SetHarnessEnabledParams params,
                                                SaveDisabled save_disabled) {
  const auto kind = params.harness;
  const std::string name(proto::harness_display_name(kind));
  if (!harnesses.contains(kind)) co_return fail("unknown harness " + name);
  auto enabled = co_await harnesses.enabled_kinds();
  const bool is_enabled = std::find(enabled.begin(), enabled.end(), kind) != enabled.end();

  // Stays empty when the kind is already as asked, which is what skips the save further down.
  std::optional<std::vector<harness::HarnessKind>> changed;
  if (params.enabled) {
    if (kind == harness::HarnessKind::Mock) co_return fail(name + " cannot be enabled from Settings");
    if (!co_await harnesses.is_available(kind)) co_return fail(name + " CLI is not installed on this device");
    if (!is_enabled)
      changed = harnesses.change_disabled([kind](std::vector<harness::HarnessKind>& off) { std::erase(off, kind); });
  } else if (is_enabled) {
    // This branch has found the kind among the enabled ones, so a size of 1 means it is that one.
    if (enabled.size() == 1) co_return fail("cannot disable the last enabled harness");
    changed = harnesses.change_disabled([kind](std::vector<harness::HarnessKind>& off) { off.push_back(kind); });
  }
  if (changed && save_disabled) {
    // The job owns both the saver and the list, since it runs on another thread.
    auto save = [save_disabled = std::move(save_disabled), off = std::move(*changed)] { save_disabled(off); };
    // A failed save is logged by the writer; the registry keeps the change.
    [[maybe_unused]] auto saved = co_await rt::run_blocking(std::move(save));
  }
  co_return Result<void>{};
}

}  // namespace tessarin::engine::agent_updates
