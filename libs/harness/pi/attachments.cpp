#include "harness/pi/attachments.hpp"

#include <algorithm>

#include "base/bytes/base64.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "harness/adapter/attachment_files.hpp"

namespace tessarin::harness::pi {

namespace {

constexpr std::string_view log_target = "tessarin_harness::pi";

}  // namespace

std::optional<std::string_view> sniff_image_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

json::Array inline_images(const std::vector<std::string>& paths, AttachmentCaps caps,
                          const doc::AttachmentReach& reach) {
  json::Array images;
  std::size_t total = 0;
  for (const auto& path : paths) {
    // The cap is checked against the file's size before anything is read,
    // and again against what was read (a file may grow meanwhile).
    const std::size_t cap = std::min(caps.per_image, caps.total - total);
    auto bytes = read_attachment(reach, path, cap);
    if (!bytes) {
      if (bytes.error().kind == fs::RegularFailure::too_large)
        LOG_DEBUG(log_target, "Pi attachment over inline cap; path ref only", {"path", path});
      else
        LOG_WARN(log_target, "Pi attachment unreadable; path ref only", {"path", path},
                 {"error", bytes.error().error.message()});
      continue;
    }
    auto type = sniff_image_type(*bytes);
    if (!type) {
      LOG_DEBUG(log_target, "Pi attachment is not an inlinable image; path ref only", {"path", path});
      continue;
    }
    total += bytes->size();
    images.emplace_back(json::Object(
        {{"type", "image"}, {"data", bytes::base64_encode(*bytes)}, {"mimeType", std::string(*type)}}));
  }
  return images;
}

rt::Awaitable<json::Array> encode_attachments(std::vector<std::string> paths, AttachmentCaps caps,
                                              doc::AttachmentReach reach) {
  if (paths.empty()) co_return json::Array{};
  auto read = [paths = std::move(paths), caps, reach = std::move(reach)] { return inline_images(paths, caps, reach); };
  auto images = co_await rt::run_blocking(std::move(read));
  if (!images) {
    LOG_WARN(log_target, "Pi attachment unreadable; path ref only", {"error", "background task failed"});
    co_return json::Array{};
  }
  co_return std::move(*images);
}

}  // namespace tessarin::harness::pi
