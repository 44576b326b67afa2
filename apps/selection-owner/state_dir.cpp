#include "selection-owner/state_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tessarin::selection_owner {
namespace {

Result<void> check_private(const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != owner)
    return fail(Error(ErrorKind::Io, std::string(not_private_text), std::make_error_code(std::errc::permission_denied)));
  return {};
}

}  // namespace

Result<void> ensure_private_state_dir(const StateDir& dir) {
  std::filesystem::path made;
  for (const auto& part : dir.path) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::last_os());
  }
  struct stat st {};
  if (::stat(dir.path.c_str(), &st) != 0) return fail(Error::last_os());
  return check_private(st, dir.owner);
}

Result<fs::UniqueFd> open_private_state_dir(const StateDir& dir) {
  fs::UniqueFd fd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::last_os());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (auto ok = check_private(st, dir.owner); !ok) return std::unexpected(std::move(ok.error()));
  return fd;
}

}  // namespace tessarin::selection_owner
