// Opening and reading one regular file without being led elsewhere: the
// final name is not followed when it is a symbolic link (unless the caller
// asks), a fifo, socket, device or folder is refused before anything is read
// from it (opens are non-blocking, so a fifo swapped in cannot hang them),
// and a cap bounds what is read. A file one of the process's stores has
// open is refused before it is opened for reading, whatever name reaches it
// (store_files.hpp). Beneath a folder's descriptor, no link is
// followed anywhere on the way and no name may leave the folder.
//
// Blocking calls: async code runs them on a blocking thread. They keep no
// state and may run on any thread at once. Failures are typed, so that each
// caller keeps the texts it shows; `error` carries the system's text and
// code where the system gave one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {

enum class RegularFailure {
  missing,      // the name (ENOENT) or a folder on its way (ENOTDIR) is not there
  link,         // a symbolic link where none is followed (ELOOP)
  not_regular,  // a folder, fifo, socket or device
  outside,      // beneath a folder: empty, absolute, or a "", "." or ".." component
  too_large,    // more bytes than the cap
  store_file,   // a file one of the process's stores has open (store_files.hpp), under any name
  failed,       // any other failure of the system
};

struct RegularFileError {
  RegularFailure kind = RegularFailure::failed;
  // The system's error (text and code) for missing, link and failed; a
  // short text without a code for the others.
  Error error{""};
  // too_large: the file's size as far as it was seen.
  std::uint64_t size = 0;
};

template <class T>
using RegularResult = std::expected<T, RegularFileError>;

inline constexpr std::size_t no_cap = std::numeric_limits<std::size_t>::max();

enum class FinalLink { refuse, follow };

struct RegularRead {
  // More bytes than this, by the file's size or as it is read: too_large.
  std::size_t cap = no_cap;
  FinalLink final_link = FinalLink::refuse;
};

// An open regular file and the metadata of what was opened. The descriptor
// is read-only and non-blocking (which regular files ignore).
struct OpenedRegular {
  UniqueFd fd;
  struct stat meta {};
};

RegularResult<OpenedRegular> open_regular_file(const std::filesystem::path& path,
                                               FinalLink final_link = FinalLink::refuse);
RegularResult<std::string> read_regular_file(const std::filesystem::path& path, RegularRead how = {});

// `relative` below the folder `folder_fd` (opened by open_folder), resolved
// with no link anywhere and never above the folder (plain names only, then
// openat2 with RESOLVE_NO_SYMLINKS; one name at a time with O_NOFOLLOW on
// kernels without it).
RegularResult<OpenedRegular> open_regular_beneath(int folder_fd, std::string_view relative);
RegularResult<std::string> read_regular_beneath(int folder_fd, std::string_view relative, std::size_t cap = no_cap);

// The walk open_regular_beneath takes on kernels without openat2, one name
// at a time; callers use open_regular_beneath (the tests run both).
RegularResult<OpenedRegular> open_regular_by_names(int folder_fd, std::string_view relative);

enum class FolderAccess {
  list,          // readable: its entries can be listed through the descriptor
  resolve_only,  // O_PATH: only names below it are resolved (no read permission needed)
};

// A descriptor of the folder at `path` to work beneath; links in `path`
// itself are followed. Errors carry the system's text and code.
Result<UniqueFd> open_folder(const std::filesystem::path& path, FolderAccess access = FolderAccess::list);

// Why open_folder_beneath stopped, and at which of the names.
enum class FolderFailure {
  missing,     // the name is not there (ENOENT)
  link,        // a symbolic link (ELOOP)
  not_folder,  // anything but a folder (ENOTDIR)
  failed,      // any other failure of the system
};
struct FolderStepError {
  FolderFailure kind = FolderFailure::failed;
  // The system's error (text and code); for link and not_folder seen by a
  // look before the open, the code alone (ELOOP, ENOTDIR).
  Error error{""};
  std::size_t at = 0;  // the index of the name; names.size() when the start failed
};

// The folder `names` lead to below `folder_fd`, one name at a time: each
// looked at without following, then opened O_DIRECTORY | O_NOFOLLOW from
// the one before, so a link swapped in between fails the open. No names:
// a new descriptor of `folder_fd` itself. Names are taken as they are (a
// caller that lets a person name them checks them first: a "..", "." or a
// name with a '/' is not refused here).
std::expected<UniqueFd, FolderStepError> open_folder_beneath(int folder_fd, std::span<const std::string> names);

}  // namespace tessarin::fs
