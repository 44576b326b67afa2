// Random identifiers and owner-only folders for the engine's data folder.
//
// The data folder and its `profiles` hold secrets (the RPC token, sign-in
// session, keys), so every folder the engine creates there is made 0700.
// Stateless blocking calls, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tessarin::engine {

// Creates `dir` and its missing parents with permissions 0700 (folders that
// exist keep theirs; see fs::create_private_folders). Errors are the
// system's, as I/O engine errors.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// The refusal of a data folder that cannot be created (a file in its way, a
// parent the user cannot write in): names the folder, keeps the system's
// text and code, and says what to do.
Error uncreatable_data_folder(const std::filesystem::path& data_dir, const Error& cause);

// The refusal of a data folder the engine cannot write in (read-only, full,
// not its own): names the folder and the file, keeps the system's text and
// code, and says what to do. Nothing waiting would mend it.
Error unusable_data_folder(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                           const Error& cause);

// `n` bytes from the operating system's randomness.
Result<void> random_bytes(std::byte* out, std::size_t n);
// A random version-4 UUID in the 36-character lowercase hyphenated form.
Result<std::string> random_uuid_v4();
// Lowercase hexadecimal, two characters per byte, high nibble first.
std::string to_hex(const std::byte* data, std::size_t n);

}  // namespace tessarin::engine
