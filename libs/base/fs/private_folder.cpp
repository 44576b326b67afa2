#include "base/fs/private_folder.hpp"

#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {

Result<void> create_private_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(ENOTDIR));
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto made = create_private_folders(parent); !made) return made;
  // mkdir's mode only loses bits to the umask, so 0700 stays at most 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::last_os());
  return {};
}

Result<void> narrow_private_folder(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR));
  if ((st.st_mode & 077) == 0) return {};
  if (st.st_uid != ::geteuid()) return fail(Error::os(EPERM));
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return fail(Error::last_os());
  return {};
}

Result<void> prepare_private_file(const std::filesystem::path& path) {
  // The file is never opened for reading or writing: the process may
  // already have it open in SQLite, and closing such a descriptor of a file
  // drops every record lock the process holds on it, SQLite's too, which
  // lets another program's connection take the database for its own and
  // delete the write-ahead log in use. A missing file is made by mknod, with
  // no descriptor at all; the umask only takes bits away.
  if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) {
    if (errno != EPERM && errno != EOPNOTSUPP) return fail(Error::last_os());
    // A file system that makes no file by mknod: an exclusive create, a new
    // file that no connection had open before.
    UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!made && errno != EEXIST) return fail(Error::last_os());
  }
  // A path descriptor holds the very file that is judged and narrowed, and
  // closing it drops no lock (the kernel removes record locks only for
  // descriptors opened for access). With O_NOFOLLOW a link in its place is
  // the link itself, refused below.
  UniqueFd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return fail(Error::last_os());
  struct stat st{};
  if (::fstat(held.get(), &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail(Error::os(ELOOP));
  if (!S_ISREG(st.st_mode)) return fail(Error::os(EINVAL));
  if ((st.st_mode & 0177) == 0) return {};
  // fchmod takes no path descriptor; its /proc name reaches the held inode.
  const auto held_name = "/proc/self/fd/" + std::to_string(held.get());
  if (::chmod(held_name.c_str(), 0600) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace tessarin::fs
