// The images of a user message for Pi's "prompt" command: each attachment
// that is a PNG, JPEG, GIF or WebP file within the caller's caps becomes an
// image object {"type":"image","data":<Base64>,"mimeType":…}; the others
// reach the agent only as the path the message text names. The Cursor and
// ACP adapters inline their images through the same encoder with their own
// caps.
//
// `inline_images` blocks (it reads files); `encode_attachments` runs it on
// the blocking pool. Both keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::harness::pi {

inline constexpr std::size_t no_attachment_cap = std::numeric_limits<std::size_t>::max();

struct AttachmentCaps {
  std::size_t per_image = no_attachment_cap;
  std::size_t total = no_attachment_cap;
};

// Pi's own sessions and ACP agents: 20 MiB an image, no total.
inline constexpr AttachmentCaps pi_attachment_caps{.per_image = 20 * 1024 * 1024};
// The Cursor shim: 4 MiB an image, 8 MiB together.
inline constexpr AttachmentCaps cursor_attachment_caps{.per_image = 4 * 1024 * 1024, .total = 8 * 1024 * 1024};

// The media type of an image by its first bytes only (the name plays no
// part): "image/png", "image/jpeg", "image/gif" or "image/webp".
std::optional<std::string_view> sniff_image_type(std::string_view bytes);

// The image objects of the attachments that are inlined, in path order,
// each read as `reach` allows (harness/adapter/attachment_files.hpp).
json::Array inline_images(const std::vector<std::string>& paths, AttachmentCaps caps,
                          const doc::AttachmentReach& reach);
// The same, read on the blocking pool; never fails (a lost blocking job
// inlines nothing).
rt::Awaitable<json::Array> encode_attachments(std::vector<std::string> paths, AttachmentCaps caps,
                                              doc::AttachmentReach reach);

}  // namespace tessarin::harness::pi
