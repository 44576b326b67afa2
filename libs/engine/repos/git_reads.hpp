// Where git reads a repository beyond its work tree, as far as the
// repository itself can send it: what a bounded caller's checkout is judged
// by besides its top level.
//
// The git folder; its common folder (a linked worktree's); every object
// folder its alternates name, as git and libgit2 read them (relative to the
// objects folder that names them, then theirs in turn, as deep as both
// go); and wherever a symbolic link inside any of these leads (objects,
// refs, packed-refs, a fan-out folder or a single ref), a folder reached so
// read the same way. An alternate that the two read differently (a quoted
// or carriage-returned line, a relative one deeper than the first or not
// starting with ".", which libgit2 takes from the engine's working folder)
// and a folder that cannot be listed leave the reading incomplete.
//
// Blocking; reads the folders as they are now.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace tessarin::engine::repos {

// The places (absolute, not resolved: judge them as the system opens them)
// git may read of the repository whose canonical git folder is `git_dir`;
// none when what git would read cannot be told.
std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir);
// The same with the common folder `git_dir` names read already: the one
// git is then pinned to.
std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir,
                                                                  const std::filesystem::path& common);

}  // namespace tessarin::engine::repos
