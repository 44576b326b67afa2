#include "base/fs/private_folder.hpp"

#include <cerrno>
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return fail(Error::last_os());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(Error::os(EINVAL));
  if ((st.st_mode & 0177) != 0 && ::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace tessarin::fs
