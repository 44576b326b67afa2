/*
 * Writes a fresh temporary file in the target's folder and renames it over the target, so the name
 * never shows half-written bytes.
 */
#include "base/fs/save_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <string>

#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::fs {

Result<void> save_file_beneath(int folder_fd, std::string_view name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail("invalid file name");
  std::string temp;
  try {
    temp = ".tessarin-save-" + boost::uuids::to_string(boost::uuids::random_generator()()) + ".tmp";
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const std::string target(name);
  int raw;
  do raw = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::os(errno));
  UniqueFd out(raw);
  // The errno comes in by value, taken before the close and unlink here can overwrite it.
  auto give_up = [&](int err) -> Result<void> {
    out.reset();
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return fail(Error::os(err));
  };
  if (auto put = write_all(out.get(), bytes); !put) return give_up(put.error().code().value());
  // Flushed before the rename; otherwise a crash could leave the target's name on an empty or
  // partial file.
  if (::fsync(out.get()) != 0) return give_up(errno);
  out.reset();
  if (::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str()) != 0) return give_up(errno);
  (void)::fsync(folder_fd);
  // The rename has already taken effect, so the folder flush's result does not change the answer.
  return {};
}

}  // namespace tessarin::fs
