// Desktop banners on Linux through `notify-send` (found through PATH),
// started as "notify-send --app-name=Tessarin -- TITLE BODY".
//
// `post_notification` returns at once: each banner runs on a short-lived
// thread of its own that holds only its copies and ends when notify-send
// exits, so a slow or hanging notify-send holds up nobody. Failures are
// only logged at debug.
#pragma once

#include <string>
#include <vector>

#include "base/env/environment.hpp"

namespace tessarin::engine::notifications {

// The arguments after the program name.
std::vector<std::string> notify_send_args(const std::string& title, const std::string& body);

// Does nothing while TESSARIN_DISABLE_NOTIFICATIONS is set (to anything).
void post_notification(const env::Environment& env, std::string title, std::string body);

// Blocks until notify-send exits.
void run_notify_send(const std::string& title, const std::string& body);

}  // namespace tessarin::engine::notifications
