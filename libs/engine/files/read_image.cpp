// ReadWorkspaceImage: an image in Base64 chunks, each checked against the
// hash of the whole image as the first chunk saw it.
#include <unistd.h>

#include "base/bytes/base64.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/beneath.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

namespace {

// A multiple of three, so a full chunk encodes to Base64 without padding: 393216 / 3 = 131072
// groups make 524288 characters. The encoded texts of consecutive chunks can therefore be joined
// as they are; a size not divisible by three would put padding in the middle.
constexpr std::uint64_t chunk_bytes = 393216;
constexpr std::uint64_t max_image_bytes = 8 * 1024 * 1024;

// Goes by the text after the last dot alone, never by the content: "photo.JPG" gives image/jpeg
// and ".png" gives image/png. A name without a dot, or one that ends in a dot, has no type.
std::optional<std::string> image_mime_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  auto lower = text::ascii_lower(ext);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  if (lower == "svg") return "image/svg+xml";
  if (lower == "bmp") return "image/bmp";
  if (lower == "ico") return "image/x-icon";
  if (lower == "tif" || lower == "tiff") return "image/tiff";
  return std::nullopt;
}

}  // namespace

// Every call reads and hashes the whole file and then cuts out one piece, because the hash that
// ties the chunks together covers the complete image. An image of 1,000,000 bytes takes three
// calls, at offsets 0, 393216 and 786432; the last is done since 786432 + 393216 reaches past the
// size.
FileResult<api::WorkspaceImageChunk> read_image_chunk(const std::filesystem::path& root, const WorkspacePath& rel,
                                                      const api::ReadWorkspaceImageRequest& request) {
  auto mime = image_mime_type(rel.names().empty() ? std::string_view() : std::string_view(rel.names().back()));
  if (!mime) return file_fail(FileErrorKind::Unsupported, "Unsupported workspace image format");
  if (request.offset != 0 && !request.expected_content_hash)
    return file_fail(FileErrorKind::Invalid, "Image continuation requires a content hash");
  auto opened = open_regular_file(root, rel);
  if (!opened) return std::unexpected(opened.error());
  // Turns away a file known to be too large before any of it is read. The test after the read is
  // still needed, as the file may grow in between.
  if (static_cast<std::uint64_t>(opened->meta.st_size) > max_image_bytes)
    return file_fail(FileErrorKind::Unsupported, "Image exceeds 8 MiB preview limit");
  const struct stat before = opened->meta;
  // The one extra byte makes a file that grew past the limit show up as too long, instead of
  // passing as one cut off exactly at the limit.
  auto bytes = read_up_to(opened->fd.get(), max_image_bytes + 1);
  if (!bytes) return std::unexpected(bytes.error());
  struct stat after {};
  if (::fstat(opened->fd.get(), &after) != 0) return io_fail(errno);
  // The descriptor stays on the opened file even when another is renamed over its name, so fstat
  // alone would miss a replacement. Looking the path up again catches that.
  auto again = locate_regular_file(root, rel);
  if (!again) return std::unexpected(again.error());
  if (bytes->size() > max_image_bytes || !same_file_state(before, after) || !same_file_state(before, *again) ||
      bytes->size() != static_cast<std::uint64_t>(again->st_size))
    return file_fail(FileErrorKind::Io, "Image changed during read or exceeds preview limit");
  auto hash = content_hash(*bytes);
  if (request.expected_content_hash && *request.expected_content_hash != hash)
    return file_fail(FileErrorKind::Io, "Image changed between chunks; reload preview");
  const std::uint64_t size = bytes->size();
  // An offset equal to the size passes and gives an empty, finished chunk, which is also how an
  // empty image is answered. Anything beyond must stop here: the subtraction below would wrap and
  // substr would throw.
  if (request.offset > size) return file_fail(FileErrorKind::Invalid, "Invalid image offset");
  const std::uint64_t end = std::min(size, request.offset + chunk_bytes);
  api::WorkspaceImageChunk out;
  out.checkout_id = request.expected_checkout_id;
  out.content_hash = std::move(hash);
  out.mime_type = std::move(*mime);
  out.data = bytes::base64_encode(std::string_view(*bytes).substr(request.offset, end - request.offset));
  out.next_offset = end;
  out.size = size;
  out.done = request.offset + chunk_bytes >= size;
  return out;
}

rt::Awaitable<FileResult<api::WorkspaceImageChunk>> WorkspaceFiles::read_image(api::ReadWorkspaceImageRequest request,
                                                                               CancelFlag cancel) {
  auto resolved = co_await resolve(request.target);
  if (!resolved) co_return std::unexpected(resolved.error());
  const bool absolute = request.target.chat_id && !request.path.empty() && request.path.front() == '/';
  auto stale = [&] {
    return request.expected_checkout_id.empty() || request.expected_checkout_id != resolved->checkout_id;
  };
  if (!absolute && stale()) co_return file_fail(FileErrorKind::Outside, "Workspace changed before image read");
  // Taken before the job is built: the lambda reads request and resolved by reference, and both
  // are moved from below.
  const bool checkout_matches = !stale();
  auto job = [workspace = std::move(*resolved), request = std::move(request), absolute,
              checkout_matches](const CancelFlag&) -> FileResult<api::WorkspaceImageChunk> {
    const auto& root = workspace.root;
    if (absolute) {
      // Routed from other devices: nothing outside the workspace is read.
      if (auto fenced = check_request_path(workspace, request.path); !fenced) return std::unexpected(fenced.error());
      auto rel = locate_chat_read_path(root, request.path);
      if (!rel) return std::unexpected(rel.error());
      // The first check saw the path as requested, this one the relative path it was turned into.
      // A changed checkout is reported only after both, so a path outside the fence gets the
      // fence's own error.
      if (auto fenced = check_request_path(workspace, *rel); !fenced) return std::unexpected(fenced.error());
      if (!checkout_matches) return file_fail(FileErrorKind::Outside, "Workspace changed before image read");
      return read_image_chunk(root, *rel, request);
    }
    auto parsed = WorkspacePath::parse(request.path, false);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto fenced = check_request_path(workspace, *parsed); !fenced) return std::unexpected(fenced.error());
    return read_image_chunk(root, *parsed, request);
  };
  co_return co_await run_file_job<api::WorkspaceImageChunk>("", std::move(job), cancel);
}

}  // namespace tessarin::engine::files
