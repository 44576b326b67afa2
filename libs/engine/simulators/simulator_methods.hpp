// The seven simulator methods: the status and its watch, the settings
// switch, the device list, and opening, shutting down and photographing a
// device. Every failure is a plain-message error whose text the window or
// the agent reads; only unreadable params give "bad params: ".
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/simulators/simulators.hpp"

namespace tessarin::engine::simulators {

// Without a service every method answers "simulators are not available".
Result<void> register_simulator_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<Simulators> simulators);

}  // namespace tessarin::engine::simulators
