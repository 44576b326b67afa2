#include "base/fs/kept_room.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::fs {

namespace {

UniqueFd open_room(const std::filesystem::path& file, bool create) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// `length` bytes from `offset` given blocks of their own: allocated where
// the file system can, else written as zeros.
bool allocate(int fd, std::uint64_t offset, std::uint64_t length) {
  if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return true;
  if (errno != EOPNOTSUPP) return false;
  static const std::array<char, 64 * 1024> zeros{};
  for (std::uint64_t done = 0; done < length;) {
    const auto n = std::min<std::uint64_t>(zeros.size(), length - done);
    if (!write_all_at(fd, std::string_view(zeros.data(), n), offset + done)) return false;
    done += n;
  }
  return ::fdatasync(fd) == 0;
}

// The bytes the disk holding `fd` has free for this user.
std::uint64_t free_on_disk(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

bool keep_room(const std::filesystem::path& file, std::uint64_t size, std::uint64_t step, std::uint64_t leave) {
  auto fd = open_room(file, /*create=*/true);
  if (!fd || step == 0) return false;
  // Where a step finds no room, smaller ones take what the disk has left,
  // down to a block: room given up and not taken again would be anyone's.
  constexpr std::uint64_t block = 4096;
  for (auto kept = size_of(fd.get()), more = step; kept < size;) {
    more = std::min(more, size - kept);
    if (leave > 0) {
      // What is beyond the bytes left to others, in whole blocks.
      const auto free = free_on_disk(fd.get());
      const auto spare = free > leave ? (free - leave) / block * block : 0;
      if (spare == 0) return false;
      more = std::min(more, spare);
    }
    if (allocate(fd.get(), kept, more)) {
      kept += more;
      continue;
    }
    const bool full = errno == ENOSPC || errno == EDQUOT;
    // A failed allocation may leave blocks past the end: those go too.
    (void)::ftruncate(fd.get(), static_cast<off_t>(kept));
    if (!full || more <= block) return false;
    more /= 2;
  }
  return true;
}

std::uint64_t give_up_room(const std::filesystem::path& file, std::uint64_t step) {
  auto fd = open_room(file, /*create=*/false);
  if (!fd) return 0;
  const auto kept = size_of(fd.get());
  const auto left = kept > step ? kept - step : 0;
  if (kept == 0 || ::ftruncate(fd.get(), static_cast<off_t>(left)) != 0) return 0;
  return kept - left;
}

std::uint64_t kept_room(const std::filesystem::path& file) {
  auto fd = open_room(file, /*create=*/false);
  return fd ? size_of(fd.get()) : 0;
}

}  // namespace tessarin::fs
