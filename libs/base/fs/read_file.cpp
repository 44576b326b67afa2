#include "base/fs/read_file.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes/huge_pages.hpp"
#include "base/fs/store_files.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {
namespace {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
constexpr std::size_t chunk = 16 * 1024;

// Grows `out` to `size` bytes; a string's new bytes are left as they are,
// since the read overwrites them at once (zeroing a large file's room first
// would cost as much as reading it).
// (GCC 12's resize_and_overwrite may hand its operation more room than was
// asked for, so the size given is the one kept.)
void grow_to(std::string& out, std::size_t size) {
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}
template <class Buffer>
void grow_to(Buffer& out, std::size_t size) {
  out.resize(size);
}

// Reads up to `limit` bytes of the open file into `out`, growing it as the
// reads come in; the file's reported size only sets the first reservation,
// and the reads take all the reserved room at once (a file that grew is read
// on in chunks). `from` is where the descriptor stands.
template <class Buffer>
Result<void> read_into(int fd, std::size_t limit, Buffer& out, std::uint64_t from = 0) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > from;
  if (sized) {
    // One byte beyond the size, so the read that meets the end needs no
    // larger buffer (and no copy of what was read).
    out.reserve(std::min(limit, static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) - from) + 1));
    bytes::prefer_huge_pages(out.data(), out.capacity());
  }
  while (out.size() < limit) {
    const std::size_t filled = out.size();
    const std::size_t room = sized && out.capacity() > filled ? out.capacity() - filled : 0;
    const std::size_t want = std::min(room > 0 ? room : chunk, limit - filled);
    grow_to(out, filled + want);
    const ssize_t n = ::read(fd, out.data() + filled, want);
    if (n < 0) {
      out.resize(filled);
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    out.resize(filled + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return {};
}

template <class Buffer>
Result<Buffer> read_path(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_for_reading(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Buffer out;
  if (auto r = read_into(fd->get(), limit, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_path<std::string>(path, unlimited); }

Result<std::vector<std::byte>> read_file_bytes(const std::filesystem::path& path) {
  return read_path<std::vector<std::byte>>(path, unlimited);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return std::unexpected(std::move(text.error()));
}

Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t limit) {
  return read_path<std::string>(path, limit);
}

Result<std::string> read_file_from(const std::filesystem::path& path, std::uint64_t offset) {
  auto fd = open_for_reading(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::last_os());
  std::string out;
  if (auto r = read_into(fd->get(), unlimited, out, offset); !r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  if (auto r = read_into(fd, limit, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tessarin::fs
