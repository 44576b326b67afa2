// The clipboard state folder's privacy: made with mode 0700 where missing,
// and accepted only as a directory of the real user with no group or other
// permission bits.
//
// Blocking file-system calls; no state kept, safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::selection_owner {

inline constexpr std::string_view not_private_text = "the clipboard state directory is not private to this user";

// The folder and the user that must own it.
struct StateDir {
  std::filesystem::path path;
  uid_t owner = 0;
};

// Creates the folder and its missing parents (each new one 0700), then checks
// it, following links.
Result<void> ensure_private_state_dir(const StateDir& dir);

// Opens the folder itself (a link in its place fails) and checks that
// descriptor.
Result<fs::UniqueFd> open_private_state_dir(const StateDir& dir);

}  // namespace tessarin::selection_owner
