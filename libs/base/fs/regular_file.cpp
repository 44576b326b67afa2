#include "base/fs/regular_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fs/read_file.hpp"
#include "base/fs/store_files.hpp"

namespace tessarin::fs {
namespace {

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// What is found is first held only by its path: closing such a descriptor
// drops no record lock, so a store's file reached under another name costs
// the store nothing (see store_files.hpp).
constexpr int path_flags = O_PATH | O_CLOEXEC;

// Set once a kernel says it has no openat2.
std::atomic<bool> no_openat2{false};

std::unexpected<RegularFileError> refuse(RegularFailure kind, std::string text, std::uint64_t size = 0) {
  return std::unexpected(RegularFileError{kind, Error(std::move(text)), size});
}

// A failed system call's errno, sorted.
std::unexpected<RegularFileError> system_failure(int err) {
  RegularFailure kind = RegularFailure::failed;
  if (err == ENOENT || err == ENOTDIR) kind = RegularFailure::missing;
  else if (err == ELOOP) kind = RegularFailure::link;
  return std::unexpected(RegularFileError{kind, Error::os(err), 0});
}

std::unexpected<RegularFileError> not_regular() {
  return refuse(RegularFailure::not_regular, "not a regular file");
}

int open_retrying(int dir_fd, const char* name, int flags) {
  int fd;
  do fd = ::openat(dir_fd, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The metadata of an open descriptor. On x86-64 the fstat call itself:
// glibc's fstat asks fstatat for an empty name, which the kernel then
// copies in and resolves, a fifth of an open's cost when a search opens
// every file of a tree.
int stat_open(int fd, struct stat& st) {
#if defined(__x86_64__) && defined(SYS_fstat)
  return static_cast<int>(::syscall(SYS_fstat, fd, &st));
#else
  return ::fstat(fd, &st);
#endif
}

// The file a path descriptor holds, opened for reading once it is known
// to be a regular file and no store's.
RegularResult<OpenedRegular> checked(UniqueFd held) {
  OpenedRegular out{{}, {}};
  if (stat_open(held.get(), out.meta) != 0) return system_failure(errno);
  if (S_ISLNK(out.meta.st_mode)) return system_failure(ELOOP);
  if (!S_ISREG(out.meta.st_mode)) return not_regular();
  if (is_store_file(out.meta)) return refuse(RegularFailure::store_file, store_file_refusal);
  auto opened = reopen_held(held.get(), file_flags);
  if (!opened) return std::unexpected(RegularFileError{RegularFailure::failed, std::move(opened.error()), 0});
  out.fd = std::move(*opened);
  return out;
}

bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

bool stays_beneath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  while (true) {
    const auto slash = relative.find('/');
    if (!plain_name(relative.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

// One name at a time, each opened with O_NOFOLLOW below the last.
int open_names(int folder_fd, std::string_view relative) {
  UniqueFd dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return -1;
  while (true) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    if (slash == std::string_view::npos) return open_retrying(dir.get(), name.c_str(), path_flags | O_NOFOLLOW);
    UniqueFd next(open_retrying(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (!next) {
      // A link to a folder fails as "not a folder": say it is a link.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
      return -1;
    }
    dir = std::move(next);
    relative.remove_prefix(slash + 1);
  }
}

RegularResult<std::string> read_capped(RegularResult<OpenedRegular> opened, std::size_t cap) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto size = static_cast<std::uint64_t>(opened->meta.st_size);
  const auto too_large = [&](std::uint64_t seen) {
    return refuse(RegularFailure::too_large, "larger than " + std::to_string(cap) + " bytes", seen);
  };
  if (size > cap) return too_large(size);
  // One byte past the cap tells a file that grew past it.
  auto bytes = read_up_to(opened->fd.get(), cap == no_cap ? no_cap : cap + 1);
  if (!bytes) return std::unexpected(RegularFileError{RegularFailure::failed, std::move(bytes.error()), 0});
  if (bytes->size() > cap) return too_large(bytes->size());
  return std::move(*bytes);
}

}  // namespace

RegularResult<OpenedRegular> open_regular_file(const std::filesystem::path& path, FinalLink final_link) {
  const bool follow = final_link == FinalLink::follow;
  // Looked at first, so that nothing but a regular file is ever opened (a
  // device's open can have effects of its own).
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return system_failure(errno);
  if (S_ISLNK(st.st_mode)) return system_failure(ELOOP);
  if (!S_ISREG(st.st_mode)) return not_regular();
  UniqueFd fd(open_retrying(AT_FDCWD, path.c_str(), path_flags | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return system_failure(errno);
  // The name may have been replaced between the look and the open.
  return checked(std::move(fd));
}

RegularResult<std::string> read_regular_file(const std::filesystem::path& path, RegularRead how) {
  return read_capped(open_regular_file(path, how.final_link), how.cap);
}

RegularResult<OpenedRegular> open_regular_beneath(int folder_fd, std::string_view relative) {
  if (!stays_beneath(relative)) return refuse(RegularFailure::outside, "name leaves the folder");
  int fd = -1;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    const std::string name(relative);
    open_how how{};
    // A link at the name is held as the link itself, and refused.
    how.flags = path_flags | O_NOFOLLOW;
    // Plain names with no link among them only ever step down from the
    // folder, so RESOLVE_BENEATH would add nothing but its cost: it takes a
    // reference on the folder and walks back up to it at every open, which
    // threads opening the files of one tree queue on.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long r;
    do r = ::syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof how);
    while (r < 0 && errno == EINTR);
    if (r >= 0) fd = static_cast<int>(r);
    else if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
    else return system_failure(errno);
  }
  if (fd < 0) return open_regular_by_names(folder_fd, relative);
  return checked(UniqueFd(fd));
}

RegularResult<OpenedRegular> open_regular_by_names(int folder_fd, std::string_view relative) {
  if (!stays_beneath(relative)) return refuse(RegularFailure::outside, "name leaves the folder");
  const int fd = open_names(folder_fd, relative);
  if (fd < 0) return system_failure(errno);
  return checked(UniqueFd(fd));
}

RegularResult<std::string> read_regular_beneath(int folder_fd, std::string_view relative, std::size_t cap) {
  return read_capped(open_regular_beneath(folder_fd, relative), cap);
}

std::expected<UniqueFd, FolderStepError> open_folder_beneath(int folder_fd, std::span<const std::string> names) {
  auto stop = [](FolderFailure kind, int err, std::size_t at) {
    return std::unexpected(FolderStepError{kind, Error::os(err), at});
  };
  auto sorted = [&](int err, std::size_t at) {
    if (err == ENOENT) return stop(FolderFailure::missing, err, at);
    if (err == ELOOP) return stop(FolderFailure::link, err, at);
    if (err == ENOTDIR) return stop(FolderFailure::not_folder, err, at);
    return stop(FolderFailure::failed, err, at);
  };
  UniqueFd current(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return stop(FolderFailure::failed, errno, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    if (::fstatat(current.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      // Only a missing name is told apart at the look; the open sorts the rest.
      return err == ENOENT ? stop(FolderFailure::missing, err, i) : stop(FolderFailure::failed, err, i);
    }
    if (S_ISLNK(st.st_mode)) return stop(FolderFailure::link, ELOOP, i);
    if (!S_ISDIR(st.st_mode)) return stop(FolderFailure::not_folder, ENOTDIR, i);
    UniqueFd next(open_retrying(current.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Swapped since the look: a link now, or no folder any more.
    if (!next) return sorted(errno, i);
    current = std::move(next);
  }
  return current;
}

Result<UniqueFd> open_folder(const std::filesystem::path& path, FolderAccess access) {
  const int flags = (access == FolderAccess::list ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(open_retrying(AT_FDCWD, path.c_str(), flags));
  if (!fd) return fail(Error::last_os());
  return fd;
}

}  // namespace tessarin::fs
