// The chats an automation started. Their runs' ends are told by the
// automation's own notice, so the banner task gives them no run banner: one
// event, one banner. The banners' declaration provides the link; the
// automations service, opened after it, binds the test into it. Unbound (an
// engine without automations), no chat is one.
#pragma once

#include <functional>
#include <string_view>

#include "engine/graph/late_link.hpp"

namespace tessarin::engine::notifications {

struct AutomationStartedChats {
  // Safe from any thread.
  std::function<bool(std::string_view chat_id)> started;
};

using AutomationStartedChatsLink = graph::LateLink<AutomationStartedChats>;

}  // namespace tessarin::engine::notifications
