// `SetHarnessEnabled`: switching an agent kind on or off on this device. The
// harness registry keeps the list of kinds switched off; after a change the
// list is handed to `save_disabled` (the preferences file).
//
// Safe to call concurrently: the list changes in one step under the
// registry's lock; the save runs after it, on the blocking pool.
#pragma once

#include <functional>
#include <vector>

#include "api/harness/harness_params.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::agent_updates {

using SaveDisabled = std::function<void(const std::vector<harness::HarnessKind>&)>;

// Refuses an unknown kind, enabling the mock or a kind whose program is not
// installed, and disabling the last enabled kind; a kind already as asked
// changes nothing (and saves nothing).
rt::Awaitable<Result<void>> set_harness_enabled(harness::HarnessRegistry& harnesses, api::SetHarnessEnabledParams params,
                                                SaveDisabled save_disabled);

}  // namespace tessarin::engine::agent_updates
