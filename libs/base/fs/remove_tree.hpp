// Removing a folder with everything inside it through the descriptor of the
// folder that holds it: one name at a time, each folder opened
// O_NOFOLLOW | O_DIRECTORY from the one before, so a link met on the way is
// removed as a link and never leads elsewhere, whatever is swapped in while
// the removal runs.
//
// A blocking call; no shared state; safe from any thread.
#pragma once

#include <string>

namespace tessarin::fs {

// Removes `name` in `dir_fd` (a file, a link or a folder and all it holds),
// links not followed. Stops at the first failure and returns its errno; 0
// when everything went.
int remove_tree_at(int dir_fd, const std::string& name);

}  // namespace tessarin::fs
