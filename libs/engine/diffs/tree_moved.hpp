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
// failure (a bad revision, a damaged object, a file git may not read) is
// answered as it is. Git says "unable to read files to diff" for a lasting
// cause too, and SIGBUS names nothing: these are the tree moving only when
// a file the diff's listing found, or anything else in the work tree, has
// moved since.
//
// Blocking (it looks at the named paths); safe from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "base/time/clock.hpp"
#include "engine/diffs/diff_files.hpp"

namespace tessarin::engine::diffs {

// Git ran in `folder` from `started` (the system's wall clock, which file
// change times follow) and ended with `raw_status` and standard error
// `err`; `listed` are the files the diff's listing found (none when the
// listing itself failed). True for git's stat, open, readlink or hash of a
// path that is gone now or has changed since `started`; for SIGBUS or its
// read of the files to diff failing, only when a listed file found in the
// work tree is gone or has changed since `started`, or one found deleted
// has come back since, or anything else in the work tree (git folders left
// out) was made, removed or written since.
bool tree_moved_under_git(const std::filesystem::path& folder, int raw_status, std::string_view err,
                          Timestamp started, std::span<const DiffFile> listed);

}  // namespace tessarin::engine::diffs
