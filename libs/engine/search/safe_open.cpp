/*
 * Opens regular files below a folder handle and, separately, checks a path for links without
 * opening anything. open_beneath lets the kernel confine the whole path in one call, or walks it
 * by components once that call proves to be missing; both routes end at the same check of the
 * opened descriptor. path_leaves_tree answers only for the moment it looks.
 */
#include "engine/search/safe_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessarin::engine::search {

namespace {

// Relaxed order is enough, as the flag guards no other data: a thread that reads it late only
// repeats the failing call.
std::atomic<bool> no_openat2{false};

bool plain_name(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// One component at a time, each opened with O_NOFOLLOW below the last.
fs::UniqueFd open_by_components(int root_fd, std::string_view rel) {
  // A duplicate, so that replacing `dir` at each level does not close the caller's handle.
  fs::UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  while (dir) {
    auto slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    // Refuses "..", which O_NOFOLLOW would let through, and the empty part in "a//b" or after
    // "a/".
    if (!plain_name(part)) return {};
    bool last = slash == std::string_view::npos;
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? O_NONBLOCK : O_DIRECTORY);
    fs::UniqueFd next(::openat(dir.get(), part.c_str(), flags));
    if (last) return next;
    dir = std::move(next);
    rel.remove_prefix(slash + 1);
  }
  return {};
}

}  // namespace

fs::UniqueFd open_root(const std::string& root) {
  return fs::UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

fs::UniqueFd open_beneath(int root_fd, std::string_view rel, std::uint64_t* size) {
  if (rel.empty() || rel.front() == '/') return {};
  fs::UniqueFd fd;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    std::string path(rel);
    // O_NONBLOCK: a FIFO that the index took for a file must not hang the search.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long r = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (r >= 0) fd.reset(static_cast<int>(r));
    else if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  }
  if (!fd && no_openat2.load(std::memory_order_relaxed)) fd = open_by_components(root_fd, rel);
  if (!fd) return {};
  struct stat st {};
  // Looks at the descriptor, not the path, so the file checked is the file returned.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

bool path_leaves_tree(const std::string& root, std::string_view rel, bool last_too) {
  std::string at = root;
  while (true) {
    auto slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (!plain_name(part)) return true;
    at.push_back('/');
    at.append(part);
    bool last = slash == std::string_view::npos;
    struct stat st {};
    // For "/r" and "src/a" this inspects "/r/src", then "/r/src/a"; the root itself is not
    // inspected.
    if (::lstat(at.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode) && (!last || last_too)) return true;
    if (last) return false;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace tessarin::engine::search
