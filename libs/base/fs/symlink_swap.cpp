/*
 * Builds the new link under a temporary name and renames it over the old one, reporting which of
 * the two steps failed.
 */
#include "base/fs/symlink_swap.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace tessarin::fs {

std::expected<void, SymlinkSwapError> swap_symlink(const std::filesystem::path& link,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& temp) {
  (void)::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0)
    return std::unexpected(SymlinkSwapError{SymlinkSwapError::Step::create, Error::os(errno)});
  // rename(2) replaces the old link in one step on one file system.
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // Kept before the cleanup, since unlink may overwrite errno and the caller would then get the
    // wrong code.
    const int err = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(SymlinkSwapError{SymlinkSwapError::Step::swap, Error::os(err)});
  }
  return {};
}

}  // namespace tessarin::fs
