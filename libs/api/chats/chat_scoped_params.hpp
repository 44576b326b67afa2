// The params of the chat methods beyond {chatId}: `ForkSideChat` (the new
// side chat, its source and optionally its parent) and `SetViewportFocus`
// (a viewport of the window gained or lost focus).
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

struct ForkParams {
  std::string chat_id;
  std::string source_chat_id;
  std::optional<std::string> parent_chat_id;
};
TESSARIN_JSON_RECORD(ForkParams, "ForkParams",
  (chat_id, "chatId", required),
  (source_chat_id, "sourceChatId", required),
  (parent_chat_id, "parentChatId", default_absent));

struct SetViewportFocusParams {
  std::string viewport_id;
  bool focused = false;
};
TESSARIN_JSON_RECORD(SetViewportFocusParams, "Params",
  (viewport_id, "viewportId", required),
  (focused, "focused", required));

}  // namespace tessarin::api
