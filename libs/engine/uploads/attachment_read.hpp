// Reading an attachment back in base64 chunks (`ReadAttachmentChunk`): a
// file of the upload store (its folder or an extra root), any type, or an
// image in a chat's working folder. A pending reference reads the file its
// upload is stored as. A caller with bounds (an agent) reads beneath the one
// folder its door found instead: the store's, or the folder of its chat's
// bounds that holds the file.
//
// A path is accepted only when it lies strictly below one of the roots both
// as written and once resolved, and the file is then opened from the root's
// folder handle with no link on the way, so a link swapped in meanwhile
// leads nowhere. The store's "tmp" folder (chunks, files being written) is
// never served. Chat folders that are the file-system root, the home folder
// or a folder above it are not roots: a chat there must not open the whole
// machine.
//
// Blocking; runs on the blocking pool, one call per request; nothing is
// kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/engine_info.hpp"
#include "base/error.hpp"
#include "engine/uploads/upload_store.hpp"

namespace tessarin::engine::uploads {

inline constexpr std::uint64_t largest_attachment_bytes = 33'554'432;
inline constexpr std::uint64_t attachment_chunk_bytes = 45'000;

inline constexpr std::string_view outside_upload_cache = "Attachment is outside the upload cache";
inline constexpr std::string_view not_a_file = "Attachment is not a file";
inline constexpr std::string_view attachment_too_large = "Attachment is too large";
inline constexpr std::string_view not_an_image = "Attachment is not a supported image";

// The chat folders that may serve images: `cwds` less those that are "/",
// `home`, or a folder above `home` (compared resolved, when they resolve).
std::vector<std::filesystem::path> chat_image_roots(const std::vector<std::string>& cwds,
                                                    const std::filesystem::path& home);

// A folder attachments are read beneath: one of the upload cache serves
// any file, any other (a chat's folder) only images.
struct AttachmentRoot {
  std::filesystem::path folder;
  bool cache = false;
};

// The roots of a caller without bounds, in order: the upload store's
// folder, its extra roots, then `chat_roots`.
std::vector<AttachmentRoot> attachment_roots(const UploadStore& store,
                                             const std::vector<std::filesystem::path>& chat_roots);
// The one root a bounded caller's door found: of the cache when it is one
// of the store's folders; a folder at or above `home` serves nothing, as a
// chat's folder there does not.
std::vector<AttachmentRoot> found_attachment_root(const UploadStore& store, const std::filesystem::path& folder,
                                                  const std::filesystem::path& home);

// The chunk of `path` (a file path or a pending reference) at `offset`:
// at most 45000 bytes; `done` when nothing remains after it.
Result<api::AttachmentChunk> read_attachment_beneath(std::string_view path, std::uint64_t offset,
                                                     const UploadStore& store, const std::vector<AttachmentRoot>& roots);
// The same beneath `attachment_roots(store, chat_roots)`.
Result<api::AttachmentChunk> read_attachment_chunk_blocking(std::string_view path, std::uint64_t offset,
                                                            const UploadStore& store,
                                                            const std::vector<std::filesystem::path>& chat_roots);

}  // namespace tessarin::engine::uploads
