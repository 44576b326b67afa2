// A setting of a period or a limit in milliseconds, read from the
// environment (tests shorten the engine's waits this way). Pure; safe from
// any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/env/environment.hpp"

namespace tessarin::env {

// A whole number of milliseconds above zero, written in decimal digits
// alone; nullopt when unset or anything else, so that a wrong value leaves
// the setting at its default.
std::optional<std::chrono::milliseconds> positive_millis(const Environment& env, std::string_view name);

}  // namespace tessarin::env
