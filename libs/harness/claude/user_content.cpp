/*
 * Builds the content of a user message from its text and attached files. load_image_attachments
 * hands the file reads to run_blocking, read_image_attachments picks and encodes the images, and
 * message_content chooses the JSON shape. An attachment that cannot be sent inline is logged and
 * passed over, so it never fails the message.
 */
#include "harness/claude/user_content.hpp"

#include "base/bytes/base64.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/attachment_files.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::harness::claude {

namespace {

constexpr std::string_view log_target = "tessarin_harness::claude";

}  // namespace

// The extension decides first and the bytes are looked at only if it is not a known one:
// "shot.PNG" is image/png whatever it holds, while "notes.txt" starting with "GIF8" is image/gif.
std::optional<std::string> image_media_type(std::string_view file_name, std::string_view bytes) {
  const auto slash = file_name.find_last_of('/');
  // The dot is searched in the last path part only, so "/a.png/file" has no extension.
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (const auto dot = base.find_last_of('.'); dot != std::string_view::npos) {
    const std::string ext = text::ascii_lower(base.substr(dot + 1));
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
  }
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.starts_with("\x89PNG")) return "image/png";
  // The format name sits at bytes 8 to 11, after "RIFF" and a four-byte size. The length test
  // comes first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Keeps the order of the paths, but the result may be shorter than the list, so positions in the
// two do not correspond.
std::vector<ImageAttachment> read_image_attachments(const std::vector<std::string>& paths,
                                                    const doc::AttachmentReach& reach) {
  std::vector<ImageAttachment> out;
  for (const auto& path : paths) {
    auto bytes = read_attachment(reach, path, inline_image_limit);
    if (!bytes) {
      if (bytes.error().kind == fs::RegularFailure::too_large)
        LOG_DEBUG(log_target, "attachment over inline cap; path ref only", {"path", path});
      else
        LOG_WARN(log_target, "attachment unreadable; path ref only", {"path", path});
      continue;
    }
    auto type = image_media_type(path, *bytes);
    if (!type) {
      LOG_DEBUG(log_target, "attachment not an inline-supported image; path ref only", {"path", path});
      continue;
    }
    out.push_back(ImageAttachment{std::move(*type), bytes::base64_encode(*bytes)});
  }
  return out;
}

rt::Awaitable<std::vector<ImageAttachment>> load_image_attachments(std::vector<std::string> paths,
                                                                   doc::AttachmentReach reach) {
  if (paths.empty()) co_return std::vector<ImageAttachment>{};
  // The closure owns the paths and the reach, so the blocking job does not depend on the caller's
  // data.
  auto read = [paths = std::move(paths), reach = std::move(reach)] { return read_image_attachments(paths, reach); };
  auto loaded = co_await rt::run_blocking(std::move(read));
  // If the blocking job itself fails, the message goes on with no images.
  if (!loaded) co_return std::vector<ImageAttachment>{};
  co_return std::move(*loaded);
}

std::string apply_reasoning_prefix(std::optional<ReasoningLevel> level, std::string text) {
  // A slash command stays unchanged, since with the prefix it would no longer open the message.
  // Otherwise "fix it" becomes "Ultrathink:", a newline and "fix it".
  if (level != ReasoningLevel::Ultrathink || proto::invocation::parse_slash_command(text)) return text;
  return "Ultrathink:\n" + text;
}

json::Value user_content(std::string text, const std::vector<ImageAttachment>& images) {
  json::Array blocks;
  blocks.reserve(images.size() + 1);
  for (const auto& image : images) {
    json::Object source({{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}});
    blocks.emplace_back(json::Object({{"type", "image"}, {"source", std::move(source)}}));
  }
  // The text block comes last, after all images, and is present even when the text is empty.
  blocks.emplace_back(json::Object({{"type", "text"}, {"text", std::move(text)}}));
  return blocks;
}

json::Value message_content(std::string text, const std::vector<ImageAttachment>& images) {
  // Without images the content is a plain JSON string, not an array holding one block.
  if (images.empty()) return json::Value(std::move(text));
  return user_content(std::move(text), images);
}

}  // namespace tessarin::harness::claude
