#include "harness/claude/user_content.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::harness::claude {

namespace {

constexpr const char* kLog = "tessarin_harness::claude";

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> image_media_type(std::string_view file_name, std::string_view bytes) {
  const auto slash = file_name.find_last_of('/');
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
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::vector<ImageAttachment> read_image_attachments(const std::vector<std::string>& paths) {
  std::vector<ImageAttachment> out;
  for (const auto& path : paths) {
    auto bytes = read_whole(path);
    if (!bytes) {
      LOG_WARN(kLog, "attachment unreadable; path ref only", {"path", path});
      continue;
    }
    if (bytes->size() > kInlineImageLimit) {
      LOG_DEBUG(kLog, "attachment over inline cap; path ref only", {"path", path});
      continue;
    }
    auto type = image_media_type(path, *bytes);
    if (!type) {
      LOG_DEBUG(kLog, "attachment not an inline-supported image; path ref only", {"path", path});
      continue;
    }
    out.push_back(ImageAttachment{std::move(*type), base64(*bytes)});
  }
  return out;
}

rt::Awaitable<std::vector<ImageAttachment>> load_image_attachments(std::vector<std::string> paths) {
  if (paths.empty()) co_return std::vector<ImageAttachment>{};
  auto read = [paths = std::move(paths)] { return read_image_attachments(paths); };
  auto loaded = co_await rt::run_blocking(std::move(read));
  if (!loaded) co_return std::vector<ImageAttachment>{};
  co_return std::move(*loaded);
}

std::string apply_reasoning_prefix(std::optional<ReasoningLevel> level, std::string text) {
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
  blocks.emplace_back(json::Object({{"type", "text"}, {"text", std::move(text)}}));
  return blocks;
}

json::Value message_content(std::string text, const std::vector<ImageAttachment>& images) {
  if (images.empty()) return json::Value(std::move(text));
  return user_content(std::move(text), images);
}

}  // namespace tessarin::harness::claude
