/*
 * Opens a folder below a root descriptor without following links, and lists an open folder's
 * entries with their types. Opening tries openat2 first, which resolves the whole path in one
 * call; a kernel answering ENOSYS sets a process-wide flag, and that call and later ones go name
 * by name instead. The listing takes over the descriptor it is given.
 */
#include "base/fs/walk_beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tessarin::fs {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once a kernel says it has no openat2.
std::atomic<bool> no_openat2{false};

int open_retrying(int dir_fd, const char* name, int flags) {
  int fd;
  do fd = ::openat(dir_fd, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// One name at a time, each opened with O_NOFOLLOW below the last.
Result<UniqueFd> open_by_names(int folder_fd, std::string_view relative) {
  // Opening "." gives a descriptor of its own, so folder_fd stays the caller's and an empty path
  // yields the root itself.
  UniqueFd dir(open_retrying(folder_fd, ".", folder_flags));
  if (!dir) return fail(Error::last_os());
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    UniqueFd next(open_retrying(dir.get(), name.c_str(), folder_flags));
    if (!next) return fail(Error::last_os());
    // For "a/b", a is opened below the root, then b below a; the assignment closes the parent once
    // its child is open.
    dir = std::move(next);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return dir;
}

}  // namespace

Result<UniqueFd> open_folder_below(int folder_fd, std::string_view relative) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    // One resolution in the kernel, from the root's descriptor: no dearer
    // than opening the folder by its absolute name.
    const std::string name = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = folder_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long r;
    do r = ::syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof how);
    while (r < 0 && errno == EINTR);
    if (r >= 0) return UniqueFd(static_cast<int>(r));
    if (errno != ENOSYS) return fail(Error::last_os());
    // Relaxed is enough: a thread that misses the flag only makes one more call that ends in
    // ENOSYS.
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_by_names(folder_fd, relative);
}

Result<void> list_folder(UniqueFd folder, const std::function<bool(const FolderEntry&)>& visit) {
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return fail(Error::last_os());
  // Released only after fdopendir succeeded: until then the UniqueFd must close it, afterwards
  // closedir does.
  const int fd = folder.release();  // the listing owns it now
  while (dirent* e = ::readdir(dir)) {
    // The name points into the dirent, which the next readdir may overwrite, so `visit` must copy
    // what it keeps.
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems give no type; an entry that cannot be looked at, gone by now perhaps, is
    // skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    EntryType kind;
    if (type == DT_DIR) kind = EntryType::folder;
    else if (type == DT_REG) kind = EntryType::file;
    else if (type == DT_LNK) kind = EntryType::link;
    else continue;
    if (!visit(FolderEntry{name, kind})) break;
  }
  ::closedir(dir);
  return {};
}

}  // namespace tessarin::fs
