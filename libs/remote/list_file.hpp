// The shared rules of the remote folder's list files (paired devices,
// paired hosts): version 1, pretty JSON with a final newline, written whole
// 0600; a missing file is an empty list; a file that does not read is
// reported with its path and never overwritten.
//
// Blocking calls; callers serialise writes under the lock that guards the
// list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "remote/error.hpp"

namespace tessarin::remote {

inline constexpr std::uint32_t list_file_version = 1;

// An invalid-data I/O error: the path, ": " and `text`.
RemoteError list_file_error(const std::filesystem::path& path, std::string text);

// The file's record, or nullopt when there is no file.
template <class File>
RemoteResult<std::optional<File>> read_list_file(const std::filesystem::path& path) {
  auto text = fs::read_file_if_exists(path);
  if (!text) return remote_fail(RemoteError::io(text.error()));
  if (!*text) return std::optional<File>();
  auto file = json::read<File>(**text);
  if (!file) return remote_fail(list_file_error(path, file.error().message()));
  if (file->version != list_file_version)
    return remote_fail(list_file_error(path, "unknown version " + std::to_string(file->version)));
  return std::optional<File>(std::move(*file));
}

template <class File>
RemoteResult<void> write_list_file(const std::filesystem::path& path, const File& file) {
  if (auto w = fs::write_private_file(path, json::write(file, json::Format::Pretty) + "\n"); !w)
    return remote_fail(RemoteError::io(w.error()));
  return {};
}

}  // namespace tessarin::remote
