// What the engine sends Claude Code for a user turn: the images of the
// turn's attachments (inline up to 5 MiB, by extension or by their first
// bytes), the "Ultrathink:" prefix, and the content blocks of a message
// that carries images.
//
// `load_image_attachments` reads files on the blocking pool; the rest are
// pure functions. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::harness::claude {

inline constexpr std::size_t inline_image_limit = 5 * 1024 * 1024;

struct ImageAttachment {
  std::string media_type;
  std::string data;  // standard Base64 with padding
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

// The media type of an image file, by extension first, then by its bytes.
std::optional<std::string> image_media_type(std::string_view file_name, std::string_view bytes);
// One attachment per readable image within the inline limit, in path order,
// each read as `reach` allows (harness/adapter/attachment_files.hpp); the
// others are logged and left out.
std::vector<ImageAttachment> read_image_attachments(const std::vector<std::string>& paths,
                                                    const doc::AttachmentReach& reach);
rt::Awaitable<std::vector<ImageAttachment>> load_image_attachments(std::vector<std::string> paths,
                                                                   doc::AttachmentReach reach);

// "Ultrathink:\n" before the text at the ultrathink level, unless the text
// is a slash command.
std::string apply_reasoning_prefix(std::optional<ReasoningLevel> level, std::string text);
// The image blocks, then the text block.
json::Value user_content(std::string text, const std::vector<ImageAttachment>& images);
// The content of a user line: the bare text without images.
json::Value message_content(std::string text, const std::vector<ImageAttachment>& images);

}  // namespace tessarin::harness::claude
