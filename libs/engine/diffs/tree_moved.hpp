// Whether a failed git diff lost a work tree file that changed under it.
//
// A diff against the work tree looks at each changed file twice: once to
// find it changed, again to hash or read it for its counts and patch. A
// build, formatter or agent that removes and writes files back in between
// makes git die ("stat 'a.txt': No such file or directory", "cannot hash
// a.txt", "unable to read files to diff") or, when a file it had mapped is
// cut short, be killed by SIGBUS. `git status` never meets this: it only
// compares, and a file it cannot read is simply changed. Such a failure
// says nothing about the checkout and the capture starts again; any other
// failure (a bad revision, a file git may not read) is answered as it is.
//
// Blocking (it looks at the named paths); safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/time/clock.hpp"

namespace tessarin::engine::diffs {

// Git ran in `folder` from `started` (the system's wall clock, which file
// change times follow) and ended with `raw_status` and standard error
// `err`. True for SIGBUS, for git's read of the files to diff failing, and
// for its stat, open, readlink or hash of a path that is gone now or has
// changed since `started`.
bool tree_moved_under_git(const std::filesystem::path& folder, int raw_status, std::string_view err,
                          Timestamp started);

}  // namespace tessarin::engine::diffs
