// A data folder that fills up: a small tmpfs mounted over a folder in a
// mount namespace of the calling process's own (so it needs the right to
// mount there, as under scripts/isolate as root), and a writer that fills
// it. Child processes started afterwards see the same mount.
//
// Header-only, shared by the test programs that start the engine on such a
// folder, with the texts they fill it with.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessarin::test {

// Mounts a tmpfs of `size` ("24m") over `folder` in a new mount namespace
// of this process; the reason when the machine does not allow it.
inline std::optional<std::string> mount_small_disk(const std::filesystem::path& folder, std::string_view size) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making the mounts private: ") + std::strerror(errno);
  const std::string options = "size=" + std::string(size);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("mounting a tmpfs: ") + std::strerror(errno);
  return std::nullopt;
}

// Writes `path` until the disk has no room left.
inline void fill_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(64 * 1024, 'x');
  for (;;) {
    auto n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
  }
  // Whatever a small write can still take.
  while (::write(fd, "x", 1) == 1) {
  }
  ::close(fd);
}

// Letters and digits that no compression shrinks much (the store compresses
// what it keeps, and keeps such a text as it was written), different for
// each seed.
inline std::string incompressible(std::size_t size, unsigned seed) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(size, ' ');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (auto& c : out) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = alphabet[(state >> 33) % alphabet.size()];
  }
  return out;
}

}  // namespace tessarin::test
