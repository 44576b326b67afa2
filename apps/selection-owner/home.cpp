/*
 * Settles the home folder from environment variables in a fixed order, then derives the clipboard
 * folder from it. QUINDESK_HOME, when set, decides alone: its result is returned even if it is an
 * error, and HOME is not tried. Failures come back as values, and nothing is created here.
 */
#include "selection-owner/home.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.hpp"

namespace tessarin::selection_owner {
namespace {

std::expected<std::filesystem::path, HomeError> quindesk_home(const std::string& value, uid_t real_uid) {
  if (value.empty())
    return std::unexpected(
        HomeError{"QUINDESK_HOME must not be empty", "Unset the variable or set it to an absolute directory path."});
  if (value.front() != '/')
    return std::unexpected(HomeError{"QUINDESK_HOME must be an absolute path, got '" + value + "'",
                                     "Set QUINDESK_HOME to an absolute directory path."});
  struct stat st {};
  // lstat looks at a final link itself, which the symlink test below depends on. With stat, a
  // dangling link would give ENOENT and pass as a folder still to be made.
  if (::lstat(value.c_str(), &st) != 0) {
    // A folder still to be made: the state folder step creates it.
    if (errno == ENOENT) return std::filesystem::path(value);
    return std::unexpected(HomeError{"Cannot access QUINDESK_HOME '" + value + "': " + Error::last_os().message(),
                                     "Check permissions on the parent directory or choose a different path."});
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(HomeError{"QUINDESK_HOME must not be a symlink: '" + value + "'",
                                     "Point QUINDESK_HOME at a real directory, not a symlink."});
  if (st.st_uid != real_uid)
    return std::unexpected(HomeError{"QUINDESK_HOME is owned by a different user: '" + value + "'",
                                     "Choose a directory you own for QUINDESK_HOME."});
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(HomeError{"QUINDESK_HOME must be a directory: '" + value + "'",
                                     "Remove the file at this path or choose a different QUINDESK_HOME."});
  return std::filesystem::path(value);
}

}  // namespace

std::expected<std::filesystem::path, HomeError> tool_home_dir(const env::Environment& env, uid_t real_uid) {
  if (auto value = env.raw("QUINDESK_HOME")) return quindesk_home(*value, real_uid);
  // An unusable HOME does not fall back to USERPROFILE; the launcher applies
  // the same rule, and a symlinked HOME is refused as well.
  auto home = env.raw("HOME");
  if (!home) home = env.raw("USERPROFILE");
  struct stat st {};
  // Unlike QUINDESK_HOME, this base folder must already exist. The tests cover the base only, not
  // the folder joined to it: HOME=/home/u gives /home/u/.quindesk whether or not that exists.
  if (home && !home->empty() && ::lstat(home->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == real_uid)
    return std::filesystem::path(*home) / ".quindesk";
  return std::unexpected(HomeError{"HOME directory not found", ""});
}

std::optional<std::filesystem::path> clipboard_state_dir(const env::Environment& env, uid_t real_uid) {
  // The reason for a failure is dropped here; a caller that has to report it needs tool_home_dir
  // itself.
  auto home = tool_home_dir(env, real_uid);
  if (!home) return std::nullopt;
  return *home / "clipboard";
}

}  // namespace tessarin::selection_owner
