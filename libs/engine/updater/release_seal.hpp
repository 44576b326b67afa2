// The record that a release folder's program passed staging: the SHA-256 of
// the program file, written beside it before the folder is moved into
// place. A folder staged earlier is reused only when its program is still a
// regular file with that digest; anything else under R/{version} (a folder
// another program made, a link, a swapped file) is refused and left as it is.
//
// Blocking calls: async code runs them on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::updater {

// Beside the program in a staged release folder.
inline constexpr std::string_view seal_name = ".tessarin.sha256";

// The program's digest, opened without following a link. `archive` names
// the tarball in the refusals of a link or a file that is not regular.
Result<std::string> staged_program_digest(const std::filesystem::path& program, std::string_view archive);

Result<void> write_release_seal(const std::filesystem::path& folder, std::string_view digest);

// Whether `folder` holds the program its seal names; refusals say which.
Result<void> check_release_seal(const std::filesystem::path& folder);

}  // namespace tessarin::engine::updater
