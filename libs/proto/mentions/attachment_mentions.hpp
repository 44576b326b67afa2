// Mentions of pasted images ("[Image N](tessarin-image:N)") and attached
// files ("[label](tessarin-attachment:N)") in a prompt, N being the number
// the composer gave them in the message (the engine carries it, never
// resolves it here).
//
// Pure functions on UTF-8 text, safe from any thread. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::proto::attachment_mentions {

inline constexpr std::string_view image_scheme = "tessarin-image:";
inline constexpr std::string_view attachment_scheme = "tessarin-attachment:";

struct AttachmentMention {
  std::string label;  // unescaped; "Image N" for an image
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t number = 1;  // at least 1
  bool is_image = false;
  friend bool operator==(const AttachmentMention&, const AttachmentMention&) = default;
};

std::vector<AttachmentMention> find(std::string_view prompt);
// Images become "Image N", attachments their unescaped label.
std::string expand(std::string_view prompt);

}  // namespace tessarin::proto::attachment_mentions
