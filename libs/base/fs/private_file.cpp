#include "base/fs/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs/atomic_write.hpp"

namespace tessarin::fs {

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // The atomic writer already gives its files exactly 0600.
  return write_file_atomic(path, bytes);
}

Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  return write_file_atomic(path, bytes);
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes, const TempName& temp) {
  return write_file_atomic(path, bytes, temp);
}

Result<UniqueFd> open_private_file(const std::filesystem::path& path, PrivateOpen mode) {
  int flags = O_CREAT | O_CLOEXEC;
  switch (mode) {
    case PrivateOpen::create_new: flags |= O_WRONLY | O_EXCL; break;
    case PrivateOpen::truncate: flags |= O_WRONLY | O_TRUNC; break;
    case PrivateOpen::append: flags |= O_WRONLY | O_APPEND; break;
    case PrivateOpen::read_append: flags |= O_RDWR | O_APPEND; break;
  }
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return fail(Error::last_os());
  // Either the umask narrowed the new file or an old file is wider than 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  return fd;
}

}  // namespace tessarin::fs
