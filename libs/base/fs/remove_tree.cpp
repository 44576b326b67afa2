/*
 * Deletes depth first: a folder's children go through recursive calls on its own descriptor, then
 * the emptied folder is unlinked by name from its parent's.
 */
#include "base/fs/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tessarin::fs {

int remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    int fd;
    do fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // From here the stream owns fd and closedir closes it; only when fdopendir fails must it be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return e;
    }
    // Names are gathered before anything is unlinked, because readdir's results are unspecified
    // for entries removed during the listing.
    std::vector<std::string> children;
    while (auto* ent = ::readdir(dir)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") children.emplace_back(n);
    }
    int err = 0;
    for (const auto& child : children)
      if ((err = remove_tree_at(::dirfd(dir), child)) != 0) break;
    ::closedir(dir);
    if (err != 0) return err;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    return 0;
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return errno;
  return 0;
}

}  // namespace tessarin::fs
