/*
 * Opens folders and files below a root and turns each failure into the error a file request shows.
 * Opening a file goes from the root to its parent folder and then to the last name, each step
 * relative to the descriptor of the one before. Links, non-folders and non-regular files get fixed
 * texts, and other failures mostly pass on the system's errno. The descriptors opened on the way
 * are owned by locals and close on every return.
 */
#include "engine/files/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "engine/files/data_folder_fence.hpp"

namespace tessarin::engine::files {

namespace {

// The system's errno of a base failure, EIO when it gave none.
int errno_of(const Error& error) { return error.code() ? error.code().value() : EIO; }

}  // namespace

FileResult<fs::UniqueFd> open_root(const std::filesystem::path& root) {
  auto fd = fs::open_folder(root);
  if (!fd) return io_fail(errno_of(fd.error()));
  return std::move(*fd);
}

FileResult<fs::UniqueFd> open_directory_at(int root_fd, const std::vector<std::string>& names) {
  auto folder = fs::open_folder_beneath(root_fd, names);
  if (folder) return std::move(*folder);
  // A missing folder has no case of its own here, unlike in open_parent_of_file, and goes out as
  // the system's error.
  switch (folder.error().kind) {
    case fs::FolderFailure::link: return file_fail(FileErrorKind::Unsupported, "symlink directories cannot be traversed");
    case fs::FolderFailure::not_folder: return file_fail(FileErrorKind::Unsupported, "directory path is not a directory");
    default: return io_fail(errno_of(folder.error().error));
  }
}

FileResult<fs::UniqueFd> open_directory(const std::filesystem::path& root, const WorkspacePath& path) {
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  return open_directory_at(root_fd->get(), path.names());
}

FileResult<fs::UniqueFd> open_parent_of_file(int root_fd, const std::vector<std::string>& names) {
  // The empty case is tested because size() - 1 would wrap around. Names a, b, c give the parents
  // a, b; a single name gives an empty span.
  const std::span<const std::string> parents(names.data(), names.empty() ? 0 : names.size() - 1);
  auto folder = fs::open_folder_beneath(root_fd, parents);
  if (folder) return std::move(*folder);
  switch (folder.error().kind) {
    case fs::FolderFailure::missing: return file_fail(FileErrorKind::NotFound, "file not found");
    case fs::FolderFailure::link: return file_fail(FileErrorKind::Unsupported, "path traverses a symlink");
    case fs::FolderFailure::not_folder: return file_fail(FileErrorKind::Unsupported, "file parent is not a directory");
    default: return io_fail(errno_of(folder.error().error));
  }
}

FileResult<OpenedFile> open_regular_file(const std::filesystem::path& root, const WorkspacePath& path) {
  // The root has no last name, and back() below needs one.
  if (path.is_root()) return file_fail(FileErrorKind::Invalid, "invalid file component");
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  auto parent = open_parent_of_file(root_fd->get(), path.names());
  if (!parent) return std::unexpected(parent.error());
  const auto& name = path.names().back();
  struct stat st {};
  // This look tells the kinds of entry apart before anything is opened. The entry may be replaced
  // before the open, so the open's own failures are sorted again below.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return file_fail(FileErrorKind::NotFound, "file not found");
    return io_fail(errno);
  }
  if (S_ISLNK(st.st_mode)) return file_fail(FileErrorKind::Unsupported, "path is a symlink");
  if (!S_ISREG(st.st_mode)) return file_fail(FileErrorKind::Unsupported, "path is not a regular file");
  // Opened without blocking: a pipe swapped in must not hold the open.
  auto opened = fs::open_regular_beneath(parent->get(), name);
  if (!opened) {
    const auto& e = opened.error();
    if (e.kind == fs::RegularFailure::link) return file_fail(FileErrorKind::Unsupported, "path is a symlink");
    // A second name of a store's file is refused as the store's own would be.
    if (e.kind == fs::RegularFailure::store_file) return file_fail(FileErrorKind::Outside, std::string(data_folder_refusal));
    if (e.kind == fs::RegularFailure::not_regular)
      return file_fail(FileErrorKind::Unsupported, "path is not a regular file");
    // The entry was there for fstatat but was gone by the time of the open.
    if (e.error.code() == std::errc::no_such_file_or_directory) return file_fail(FileErrorKind::NotFound, "file not found");
    return io_fail(errno_of(e.error));
  }
  // The metadata is that of the opened descriptor; `st` may describe an entry that has since been
  // replaced.
  OpenedFile out{std::move(opened->fd), opened->meta};
  // Non-blocking mode was wanted only for the open, so callers get a descriptor with ordinary
  // blocking reads. F_SETFL replaces the status flags as a whole, hence the read first to keep the
  // others. If that read fails, the flags stay as they are and the open still succeeds.
  int flags = ::fcntl(out.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return out;
}

FileResult<struct stat> locate_regular_file(const std::filesystem::path& root, const WorkspacePath& path) {
  auto opened = open_regular_file(root, path);
  if (!opened) return std::unexpected(opened.error());
  // Only the metadata is copied out; the descriptor closes when `opened` goes out of scope.
  return opened->meta;
}

FileResult<std::string> read_up_to(int fd, std::size_t cap) {
  auto bytes = fs::read_up_to(fd, cap);
  if (!bytes) return io_fail(errno_of(bytes.error()));
  return std::move(*bytes);
}

FileResult<struct stat> lstat_at(int dir_fd, std::string_view name) {
  struct stat st {};
  // A string_view need not end in a null character, which fstatat requires, so the name is copied.
  std::string n(name);
  if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_fail(errno);
  return st;
}

}  // namespace tessarin::engine::files
