// The desktop automation tool's home folder and the clipboard state folder
// inside it: where the owner's record files go.
//
// Plain functions over a given environment and user id; they read file
// status only and change nothing.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/env/environment.hpp"

namespace tessarin::selection_owner {

// Why no home folder was found, and what the user can do about it (empty
// when there is no advice to give).
struct HomeError {
  std::string message;
  std::string hint;
};

// QUINDESK_HOME when set and usable, else HOME (or USERPROFILE when HOME is
// unset) joined with ".quindesk". `real_uid` must own the folder.
std::expected<std::filesystem::path, HomeError> tool_home_dir(const env::Environment& env, uid_t real_uid);

// The home folder joined with "clipboard"; nullopt when there is no home.
std::optional<std::filesystem::path> clipboard_state_dir(const env::Environment& env, uid_t real_uid);

}  // namespace tessarin::selection_owner
