// The device and project entries that list_devices and list_projects show.
//
// Pure functions of the rows and the time given.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/watch_items/registry_rows.hpp"
#include "base/json/value.hpp"

namespace tessarin::mcp {

// This engine's device, or one last seen at most 70 whole seconds before
// `now_ms` (or after it).
bool device_is_online(const api::DeviceEntry& device, std::string_view local_id, std::int64_t now_ms);

json::Value device_entries(const std::vector<api::DeviceEntry>& devices, std::string_view local_id,
                           std::int64_t now_ms);
json::Value project_entries(const std::vector<api::SpaceEntry>& spaces, const std::vector<api::DeviceEntry>& devices);

}  // namespace tessarin::mcp
