// The user's simulator switches in `simulators.json` of the data folder:
// reading (anything but a clean object of booleans reads as all off),
// saving (pretty JSON through a temporary file renamed over the old one)
// and the patch rule of `ConfigureSimulators`.
//
// Short blocking file work; safe from any thread.
#pragma once

#include <filesystem>

#include "api/simulators/simulator_forms.hpp"
#include "base/error.hpp"

namespace tessarin::engine::simulators {

using api::simulators::SettingsPatch;
using api::simulators::SimulatorSettings;

inline constexpr const char* settings_file_name = "simulators.json";

SimulatorSettings read_settings_file(const std::filesystem::path& data_dir);
Result<void> save_settings_file(const std::filesystem::path& data_dir, const SimulatorSettings& settings);

// Agent access never outlives the switch itself: it is on only while
// `enabled` is, and turning `enabled` off turns it off.
SimulatorSettings apply_settings_patch(const SimulatorSettings& current, const SettingsPatch& patch);

}  // namespace tessarin::engine::simulators
