// Replacing a file the user sees in a checkout through a descriptor of its
// folder, for callers that reached that folder one name at a time without
// following links: nothing is resolved by path again, so a link swapped in
// for the folder after it was opened changes nothing.
//
// The temporary file is ".tessarin-save-<uuid>.tmp" (as save_file_atomically
// names it, so listings hide it), created exclusively with O_NOFOLLOW,
// 0666 less the umask, flushed, then renamed over `name`; the folder is
// flushed after. A failure leaves the target as it was and no temporary
// file. Blocking; no state; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tessarin::fs {

// `name` is a bare file name ("", ".", ".." and names with "/" fail with
// "invalid file name"). Errors carry the system's text and code.
Result<void> save_file_beneath(int folder_fd, std::string_view name, std::string_view bytes);

}  // namespace tessarin::fs
