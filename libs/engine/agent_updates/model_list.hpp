// `ListModels`: the model catalog of one agent kind, resolved over its cache
// file in the data folder (catalog_resolution.hpp); with no data folder, the
// adapter's own catalog (fetched anew when forced).
//
// The discovery runs as a task of its own that the call only awaits: a call
// cancelled or dropped stops the wait, not the discovery, so its catalog
// still lands in the adapter's cache for the next call.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "api/harness/harness_params.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::agent_updates {

// A failure is the agent error's display text; a discovery task that did
// not finish reads "harness protocol error: model discovery task failed: …".
rt::Awaitable<Result<std::vector<harness::Model>>> list_models(std::shared_ptr<harness::HarnessRegistry> harnesses,
                                                               std::filesystem::path data_dir,
                                                               api::ListModelsParams params, const rt::Clock& clock);

}  // namespace tessarin::engine::agent_updates
