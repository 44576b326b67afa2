// The one device list the window and the agents see: the hub's devices
// plus the Android virtual devices only the SDK's emulator knows, sorted
// (iOS first, booted first, then by lower-cased name), with the warnings
// of the hub and of the emulator run joined into one text.
//
// Pure functions; the listing itself is Simulators::list_devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/simulators/hub_client.hpp"

namespace tessarin::engine::simulators {

// AVD names from `emulator -list-avds`: trimmed lines, without blank ones,
// "INFO" lines and lines holding a space.
std::vector<std::string> avd_names(std::string_view output);

// The hub's error entries as warnings; the CoreSimulator plist noise is dropped.
std::vector<std::string> hub_warnings(const std::vector<HubError>& errors);

std::vector<SimulatorDevice> merge_devices(const HubDeviceList& hub, const std::vector<std::string>& avds);
void sort_devices(std::vector<SimulatorDevice>& devices);

// The warnings joined by line feeds and cut to 2000 bytes; none without any.
std::optional<std::string> warning_text(const std::vector<std::string>& warnings);

}  // namespace tessarin::engine::simulators
