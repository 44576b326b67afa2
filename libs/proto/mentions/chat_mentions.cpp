/*
 * Finds chat links by rebuilding each candidate from its parsed title and id and keeping it only
 * when the result equals the source byte for byte. Because of that comparison, a change to the
 * title clean-up or the escaping also changes which links count as mentions.
 */
#include "proto/mentions/chat_mentions.hpp"

#include "base/text/unicode.hpp"
#include "proto/mentions/link_text.hpp"
#include "proto/mentions/markdown_links.hpp"
#include "proto/mentions/rebuild.hpp"

namespace tessarin::proto::chat_mentions {

bool is_valid_chat_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<ChatMention> find(std::string_view prompt) {
  std::vector<ChatMention> found;
  if (prompt.find(scheme) == std::string_view::npos) return found;
  for (auto& link : mentions::markdown_links(prompt)) {
    std::string_view destination = link.destination;
    if (!destination.starts_with(scheme)) continue;
    const std::string_view id = destination.substr(scheme.size());
    if (!is_valid_chat_id(id)) continue;

    std::string title;
    // Runs of white space become one space and the ends are trimmed, so "[a  b](tessarin-chat:x)"
    // rebuilds with "[a b]" and is rejected.
    for (auto word : text::split_white_space(link.text)) {
      if (!title.empty()) title += ' ';
      title += word;
    }
    if (title.empty()) title = "Untitled chat";
    const std::string canonical = "[" + mentions::escape_link_text(title) + "](" + std::string(destination) + ")";
    // Formatting is caught here too: "[*a*](tessarin-chat:x)" has the parsed text "a", and its
    // rebuilt form lacks the asterisks.
    if (prompt.substr(link.start, link.end - link.start) != canonical) continue;
    found.push_back({std::move(title), std::string(id), link.start, link.end});
  }
  return found;
}

std::string expand(std::string_view prompt) {
  const auto found = find(prompt);
  if (found.empty()) return std::string(prompt);
  return mentions::rebuild(prompt, found, [](const ChatMention& m) {
    return "the Tessarin chat \"" + m.title + "\" (chat id " + m.chat_id +
           "; read it with the Tessarin read_chat tool)";
  });
}

}  // namespace tessarin::proto::chat_mentions
