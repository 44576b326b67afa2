// Whether a path found by the index or a walk still lies in its tree: the
// search results drop a path that now runs through a symbolic link. Files
// are opened beneath the checkout with base's open_regular_beneath
// (base/fs/regular_file.hpp).
//
// Pure system calls, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::engine::search {

// Whether walking `rel` from `root` with lstat meets a symbolic link (before
// the last component, or also at it with `last_too`), a component that is
// not a plain name, or one that cannot be inspected.
bool path_leaves_tree(const std::string& root, std::string_view rel, bool last_too);

}  // namespace tessarin::engine::search
