// The capability names the engine announces to the window, and the
// process-wide desktop-notifications flag that adds one of them.
//
// Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tessarin::engine {

// The engine's own capabilities, in their fixed order (eleven names).
std::vector<std::string> engine_capabilities();

// Off at process start; engine mode turns it on.
void set_desktop_notifications_enabled(bool on) noexcept;
bool desktop_notifications_enabled() noexcept;

// engine_capabilities(), then "desktop-notifications-v1" when the flag is
// on, then "remote-link-v1".
std::vector<std::string> announced_capabilities();

}  // namespace tessarin::engine
