// The automations family of RPC methods, answered by one handler over the
// automation host: the listing and its watch, save, enable, delete,
// configure, prompt files and run listing. The methods of runs, run
// controls, proposals and integrations answer "automations are not
// available" until their parts of the service exist.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::automations {

class AutomationHost;

// Without a host every method of the family answers "automations are not
// available".
Result<void> register_automations_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AutomationHost> host);

}  // namespace tessarin::engine::automations
