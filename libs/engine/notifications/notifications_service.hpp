// The desktop banners' declaration: when the engine announces desktop
// notifications, one banner task follows the session view, the chats, the
// connectivity state and the agent updates, and posts with notify-send. Its
// stop ends the task, then the notify-sends still running. It provides the
// window's focus reports (`ViewportFocus`) and their arm.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::notifications {

graph::ServiceDecl notifications_service();

}  // namespace tessarin::engine::notifications
