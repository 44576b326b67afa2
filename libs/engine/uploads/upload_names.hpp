// Names in the upload store: the safe local name of an uploaded file, the
// pending reference that stands for an upload still in transit
// ("pending://<upload id>/<file name>") and the file it will be stored as,
// upload ids, and the image types known by extension.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::engine::uploads {

inline constexpr std::size_t safe_name_limit = 80;
inline constexpr std::string_view pending_prefix = "pending://";

// The last component of `path_text` with every character other than an
// ASCII letter, digit, "-", "." or "_" replaced by "_" (invalid UTF-8 read
// as U+FFFD first), its last 80 characters kept; "upload" when nothing is
// left. Never holds a "/", and is never "." or "..".
std::string sanitize_upload_name(std::string_view path_text);

// The name a committed upload is stored under: the sanitised first 8
// characters of the id, "-", the sanitised file name.
std::string stored_upload_name(std::string_view upload_id, std::string_view file_name);

// Where the upload of a pending reference lands in the store's folder; the
// file may or may not exist.
std::filesystem::path pending_upload_path(const std::filesystem::path& folder, std::string_view upload_id,
                                          std::string_view file_name);

// Whether `text` is written as a pending reference (it may still not parse).
bool is_pending_ref(std::string_view text) noexcept;

struct PendingRef {
  std::string_view upload_id;
  std::string_view file_name;
};
// The id (text before the first "/" after the prefix) and the file name
// (the rest); none when either is empty or the prefix is missing.
std::optional<PendingRef> parse_pending_ref(std::string_view reference) noexcept;

// 1 to 64 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_upload_id(std::string_view upload_id) noexcept;

// The image type of the file's extension (ASCII case ignored), or none.
std::optional<std::string> image_mime_for_extension(const std::filesystem::path& path);

// The last component with invalid UTF-8 replaced; none when there is none.
std::optional<std::string> file_name_lossy(const std::filesystem::path& path);
std::string attachment_name_or_default(std::optional<std::string> name);

}  // namespace tessarin::engine::uploads
