// The change-request arms of source control (ListChangeRequestPage).
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/source_control/source_control.hpp"

namespace tessarin::engine::source_control {

// Without a service (an engine opened outside a runtime) the arms answer
// "GitHub request failed" under the command_failed code.
Result<void> register_source_control_methods(dispatch::MethodTableBuilder& table,
                                             std::shared_ptr<SourceControl> source_control);

}  // namespace tessarin::engine::source_control
