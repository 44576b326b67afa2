// This device's display name, as its "devices" row shows it: the configured
// name (TESSARIN_DEVICE_NAME), else the host name (HOSTNAME in `env`, else the
// system's), else "Linux device " and the start of the device id.
//
// Blocking only for the host name lookup; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"

namespace tessarin::engine::workspace {

std::string device_display_name(std::optional<std::string> configured, std::string_view device_id,
                                const env::Environment& env);

}  // namespace tessarin::engine::workspace
