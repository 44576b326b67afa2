// The arms of the agent-update methods (`WatchHarnessUpdates`,
// `CheckHarnessUpdates`, `ApplyHarnessUpdate`, `CancelHarnessUpdate`,
// `DismissHarnessUpdate`, `SetHarnessUpdatePolicy`), `ListHarnesses`,
// `InstallHarness` and `CancelInstall`.
// Without an update service each update method fails with "agent updates
// unavailable"; the apply and the cancel first require a `harness`.
//
// Registered once by the engine's open; the arms are safe to call
// concurrently.
#pragma once

#include <memory>

#include "engine/agent_updates/harness_updates.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::agent_updates {

// `env`: the engine's, for the installers' tools and settings; `clock`: the
// engine's, which must outlive the table.
Result<void> register_update_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<HarnessUpdates> updates,
                                     std::shared_ptr<harness::HarnessRegistry> harnesses, env::Environment env,
                                     const rt::Clock& clock, harness::executable::ExecutableCachePtr executables);

}  // namespace tessarin::engine::agent_updates
