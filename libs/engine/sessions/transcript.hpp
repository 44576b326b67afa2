// The session runtime's small reads and writes of a chat's transcript: the
// user message of a turn (written once per message id), the text of a user
// message, and the closing of messages a cut run left streaming.
//
// Functions over a `ChatDoc`, which serialises its own writes; they read
// the whole message list, so call them off the hot path (once per turn).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doc/chat/chat_doc.hpp"

namespace tessarin::engine::sessions {

// Appends the user's message (one text part "t0") unless a message with
// this id is already there.
Result<void> user_message_if_new(doc::ChatDoc& doc, std::string_view message_id, std::string_view text,
                                 std::int64_t created_at, std::string_view device_id);

// The text parts of the message with this id, joined; none without it.
std::optional<std::string> message_text(const std::vector<doc::SessionMessageEntry>& messages,
                                        std::string_view message_id);

// The id of the newest user message.
std::optional<std::string> last_user_message_id(const std::vector<doc::SessionMessageEntry>& messages);

// The id of the reply to the user message with this id when that reply
// ended complete: the last assistant message between it and the next user
// message has status complete. None while that message is streaming or
// was cut (aborted), and when nothing follows the user message.
std::optional<std::string> complete_reply_to(const std::vector<doc::SessionMessageEntry>& messages,
                                             std::string_view message_id);

// The text of the last text part of the message, for previews.
std::string last_text(const std::vector<doc::MessagePart>& parts);

// Finishes every message still streaming as aborted, each with the note as
// an error part of id `note_id` (so a repeated recovery leaves one note).
// How many it finished.
Result<std::size_t> close_streaming_messages(doc::ChatDoc& doc, std::string_view note_id, std::string_view note,
                                             std::int64_t now_ms);

}  // namespace tessarin::engine::sessions
