// The chats an automation run is working in, process-wide: run start and
// settlement add and remove them, the host's opening re-adds those of runs
// left running.
//
// Safe for concurrent use (one lock of its own).
#pragma once

#include <string_view>

namespace tessarin::engine::automations {

void set_automation_chat(std::string_view chat_id, bool present);
bool is_automation_chat(std::string_view chat_id);

}  // namespace tessarin::engine::automations
