// The params of the chat methods that name only a chat ({chatId}:
// `FocusChat`, `WatchDocMessages`, `WatchQueue`, ...), and the opening-tail
// flag that `WatchDocMessages` takes from the same params value.
#pragma once

#include <string>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

struct ChatParams {
  std::string chat_id;
};
TESSARIN_JSON_RECORD(ChatParams, "ChatParams", (chat_id, "chatId", required));

// `WatchDocMessages` starts with the opening tail only when the params are
// an object whose `openingTail` is true; any other value (or none, or
// params given as an array) is the plain watch and never a reading error.
inline bool opening_tail_requested(const json::Value& params) {
  const json::Value* flag = params.find("openingTail");
  return flag && flag->is_bool() && flag->as_bool();
}

}  // namespace tessarin::api
