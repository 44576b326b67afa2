// Mentions of other chats in a prompt: "[title](tessarin-chat:ID)" written
// exactly in the canonical form, and their rewrite into a sentence that tells
// the agent how to read that chat.
//
// Pure functions on UTF-8 text, safe from any thread. Nothing here fails: a
// link that is not exactly canonical stays ordinary Markdown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::proto::chat_mentions {

inline constexpr std::string_view scheme = "tessarin-chat:";

struct ChatMention {
  std::string title;
  std::string chat_id;
  std::size_t start = 0;  // byte range of the whole link source
  std::size_t end = 0;
  friend bool operator==(const ChatMention&, const ChatMention&) = default;
};

// 1 to 128 characters of ASCII letters, digits, "_" and "-".
bool is_valid_chat_id(std::string_view id);

std::vector<ChatMention> find(std::string_view prompt);
// Every chat mention replaced by: the Tessarin chat "TITLE" (chat id ID; read
// it with the Tessarin read_chat tool).
std::string expand(std::string_view prompt);

}  // namespace tessarin::proto::chat_mentions
