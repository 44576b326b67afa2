// `RegenerateChatTitle`: a new title for a chat from its own user messages,
// written only when the user did not rename the chat while the agent wrote.
//
// One regeneration per chat at a time (the title guards, shared with the
// automatic titles); regenerations of different chats run in parallel.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "api/replies/engine_info.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/message_entry.hpp"
#include "engine/sessions/links.hpp"
#include "engine/sessions/titles.hpp"

namespace tessarin::engine::sessions {

using ChatMessages = std::vector<doc::SessionMessageEntry>;

struct TitleRegeneration {
  TitleGuards* guards = nullptr;
  SessionRegistry* registry = nullptr;
  // The chat's messages in document order.
  std::function<rt::Awaitable<Result<ChatMessages>>(std::string chat_id)> read_messages;
  // The titling agent's title of `source_text`; none when it gave none.
  std::function<rt::Awaitable<Result<std::optional<std::string>>>(std::string chat_id, doc::HarnessKind kind,
                                                                  std::string source_text, std::string cwd)>
      write_title;
};

// What the agent titles: the first user message with text and the last
// three after it, each cut to its first 1000 characters, joined by a blank
// line. Empty when no user message has text.
std::string title_source_text(const ChatMessages& messages);

// The chat's agent kind is its configuration's (Claude Code without one).
rt::Awaitable<Result<api::ChatTitleResult>> regenerate_chat_title(const TitleRegeneration& with, std::string chat_id);

}  // namespace tessarin::engine::sessions
