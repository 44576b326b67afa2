// The self-update arms: `UpdateStatus` (the status as a stream: the current
// value first, then one item per publication) and `ApplyUpdate` (the apply
// sequence; the activated version as a JSON string).
//
// The arms hold a shared reference to the Updater; without one both answer
// "updates unavailable".
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/updater/updater.hpp"

namespace tessarin::engine::updater {

Result<void> register_updater_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<Updater> updater);

}  // namespace tessarin::engine::updater
