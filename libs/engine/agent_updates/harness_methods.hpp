// The harness catalogue's arms of the method table: `SetHarnessEnabled`
// (the switch, its save, the update states reconciled after it) and
// `ListModels`.
//
// Registered once by the engine's open; the arms are safe to call
// concurrently.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/agent_updates/harness_updates.hpp"
#include "engine/dispatch/method_table.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::agent_updates {

struct HarnessMethodServices {
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  // Writes the disabled kinds into the harness preferences file, keeping
  // what else it holds; blocking, failures are its own to log.
  std::function<void(const std::vector<harness::HarnessKind>&)> save_disabled;
  // None: `SetHarnessEnabled` has no update states to reconcile.
  std::shared_ptr<HarnessUpdates> updates;
  // Where `ListModels` keeps its catalog files; none: no files, the adapter
  // answers alone.
  std::filesystem::path data_dir;
  // The catalogs' wait for the agent and the stamps of their files.
  std::reference_wrapper<const rt::Clock> clock;
};

Result<void> register_harness_methods(dispatch::MethodTableBuilder& table, HarnessMethodServices services);

}  // namespace tessarin::engine::agent_updates
