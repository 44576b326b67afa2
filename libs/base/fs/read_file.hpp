// Reading a whole file (or its first bytes) into memory: the one reader of
// the engine's and the agents' small files.
//
// Blocking calls: async code runs them on a blocking thread. They keep no
// state and may run on any thread at once. Errors carry the operating
// system's error text and code ("No such file or directory (os error 2)";
// a folder gives "Is a directory (os error 21)"); callers add what they were
// reading. A file that grows while it is read is read up to where its end
// was met; /proc files, which report no size, are read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tessarin::fs {

Result<std::string> read_file(const std::filesystem::path& path);
Result<std::vector<std::byte>> read_file_bytes(const std::filesystem::path& path);

// As read_file, but a missing file (ENOENT) is no error: nullopt.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// At most `limit` bytes from the start of the file, fewer when it is shorter.
// Ask for one byte more than allowed to tell "too large" from "just fits".
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t limit);

// The bytes from `offset` to the end (a log read on from where the last read
// stopped); empty when the file is no longer than `offset`.
Result<std::string> read_file_from(const std::filesystem::path& path, std::uint64_t offset);

// At most `limit` bytes read from the open file `fd` from where it stands.
Result<std::string> read_up_to(int fd, std::size_t limit);

}  // namespace tessarin::fs
