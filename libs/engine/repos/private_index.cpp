#include "engine/repos/private_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fs/regular_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::engine::repos {

namespace {

// A name git never gives an entry of a common folder, whose entries the
// frozen copy links.
constexpr std::string_view copy_name = "tessarin-diff-index";

Error os_failure(const std::filesystem::path& path, std::string_view what) {
  return Error::last_os().context(std::string(what) + " " + path.string());
}

// All of `from` from its start into `to`.
bool copy_all(int from, int to) {
  for (;;) {
    const auto n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // Where the kernel cannot copy between these files, read and write.
    char chunk[64 * 1024];
    for (;;) {
      const auto got = ::read(from, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got == 0;
      if (!fs::write_all(to, std::string_view(chunk, static_cast<std::size_t>(got)))) return false;
    }
  }
}

}  // namespace

bool refreshes_index(const std::vector<std::string>& args) { return !args.empty() && args.front() == "diff"; }

Result<std::optional<std::filesystem::path>> make_private_index(const std::filesystem::path& index,
                                                                const std::filesystem::path& folder) {
  auto opened = fs::open_regular_file(index, fs::FinalLink::follow);
  // No index, or none git could read without waiting on it: git reads what
  // it finds, as it would anyway.
  if (!opened) return std::optional<std::filesystem::path>();
  const auto copy = folder / copy_name;
  fs::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // A name taken by an entry of the real common folder: git reads the live
  // index, as before.
  if (!out && errno == EEXIST) return std::optional<std::filesystem::path>();
  if (!out) return fail(os_failure(copy, "cannot copy the index to"));
  if (!copy_all(opened->fd.get(), out.get())) return fail(os_failure(copy, "cannot copy the index to"));
  const struct timespec times[2] = {opened->meta.st_atim, opened->meta.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(os_failure(copy, "cannot keep the index's times on"));
  const auto lock = folder / (std::string(copy_name) + ".lock");
  fs::UniqueFd taken(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!taken) return fail(os_failure(lock, "cannot take the lock of the index copy"));
  return std::optional(copy);
}

}  // namespace tessarin::engine::repos
