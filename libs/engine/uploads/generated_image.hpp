// Taking an image an agent generated into the upload store: the agent
// writes it somewhere below a folder the engine names; the file is checked
// to be a real PNG, JPEG, WebP or GIF (by its first bytes) of at most
// 24 MiB that did not change during the copy, then copied, flushed and
// renamed into the store's folder as "<sha-256 of the key>-generated.<ext>",
// so the same key always lands on the same name.
//
// Blocking (the caller runs it on the blocking pool); touches nothing but
// the files. The source is opened below the root's folder handle with no
// link on the way and read once, in 8 KiB blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/uploads/upload_store.hpp"

namespace tessarin::engine::uploads {

inline constexpr std::uint64_t largest_generated_image = 25'165'824;
inline constexpr std::string_view invalid_generated_image = "Generated image source is invalid or changed";

struct StoredImage {
  std::string path;
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  friend bool operator==(const StoredImage&, const StoredImage&) = default;
};

// Failure: "Generated image source is invalid or changed" for every check,
// "io: ..." for a system failure. Nothing is left behind on failure.
Result<StoredImage> import_generated_image(std::string_view source, const std::filesystem::path& root,
                                           std::string_view key, const UploadStore& store);

}  // namespace tessarin::engine::uploads
