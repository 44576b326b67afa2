// The automations methods, one arm each over the automation host: the
// listing and its watch, save, enable, delete, configure, prompt files,
// runs and run controls, memory, proposals and integrations. Params given as
// null read as an empty object.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/automations/linear_oauth.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::automations {

// Without a host no arm is added, and every method of the family answers
// "automations are not available". `linear`: the Linear addresses and sign-in settings, read
// once from the engine's environment.
Result<void> register_automations_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AutomationHost> host,
                                          LinearSignInSettings linear);

}  // namespace tessarin::engine::automations
