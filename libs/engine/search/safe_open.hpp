// Opening a file of a checkout for reading without ever leaving it: the
// path is resolved beneath the checkout's folder handle with no symbolic
// link anywhere on the way (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS; on kernels without openat2, one component at a time
// with O_NOFOLLOW), so a link swapped in after the index saw the tree still
// leads nowhere.
//
// Pure system calls, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs/unique_fd.hpp"

namespace tessarin::engine::search {

// A folder handle of `root` to resolve paths beneath; invalid on failure.
fs::UniqueFd open_root(const std::string& root);

// The regular file `rel` below `root_fd` opened for reading; invalid when it
// cannot be opened, runs through a link, or is not a regular file. `size`
// gets the file's size when it opened.
fs::UniqueFd open_beneath(int root_fd, std::string_view rel, std::uint64_t* size = nullptr);

// Whether walking `rel` from `root` with lstat meets a symbolic link (before
// the last component, or also at it with `last_too`), a component that is
// not a plain name, or one that cannot be inspected.
bool path_leaves_tree(const std::string& root, std::string_view rel, bool last_too);

}  // namespace tessarin::engine::search
