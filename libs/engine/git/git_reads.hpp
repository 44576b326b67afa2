// Where git reads a repository beyond its work tree, as far as the
// repository itself can send it: what a bounded caller's checkout is judged
// by besides its top level.
//
// The git folder; its common folder (a linked worktree's); every object
// folder its alternates name, as git and libgit2 read them (relative to the
// objects folder that names them, then theirs in turn, as deep as both
// go); and wherever a symbolic link inside any of these leads (objects,
// refs, packed-refs, a fan-out folder, a loose object or a single ref, a
// reflog, info/, worktrees/), a folder reached so read the same way. An
// alternate that the two read differently (a quoted or carriage-returned
// line, a relative one deeper than the first or not starting with ".",
// which libgit2 takes from the engine's working folder) and a folder that
// cannot be listed leave the reading incomplete; a folder or link removed
// between its parent's listing and its own reading (git drops an emptied
// ref folder) is none git reads. Git LFS's store (`lfs/` of
// the git and common folders) is content git itself never opens: a link to
// elsewhere in place of it counts, what lies inside it is not listed.
//
// Every folder is listed at most once while it stays unchanged
// (`FolderListings`): a folder's entries cannot change without its change
// time moving, so a listing is kept against the folder's device, inode,
// modification and change times and used again while they are the same.
// A listing is kept only once those times lie well behind the clock (a
// change in the same tick as the listing would leave them as they were),
// and only on file systems that keep them so.
//
// Blocking; reads the folders as they are now. FolderListings is safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessarin::engine::git {

// The folders' listings the walks keep: their subfolders and their links
// with the links' targets (files are never kept).
class FolderListings {
public:
  struct Listing;
  // `now`: the wall clock the folders' change times are compared with.
  explicit FolderListings(std::function<std::timespec()> now = nullptr);
  FolderListings(const FolderListings&) = delete;
  FolderListings& operator=(const FolderListings&) = delete;
  ~FolderListings();

  // The process's listings, shared by every reading.
  static FolderListings& shared();

  // The listing of the folder at `folder` (canonical) as it is now: the one
  // kept while the folder is unchanged, else read afresh; none when it
  // cannot be listed.
  std::shared_ptr<const Listing> of(const std::filesystem::path& folder);

  // How many folders were read afresh (tests, diagnostics).
  std::size_t fresh_reads() const;

private:
  std::function<std::timespec()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Listing>> kept_;  // under mu_
  std::size_t fresh_ = 0;                                                 // under mu_
};

struct FolderListings::Listing {
  // What the folder was when it was listed.
  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::timespec modified{};
    std::timespec changed{};
  };
  struct Link {
    std::string name;
    std::filesystem::path target;  // from the link's folder when relative
  };
  Stamp stamp;
  std::vector<std::string> folders;
  std::vector<Link> links;
};

// The places (absolute, not resolved: judge them as the system opens them)
// git may read of the repository whose canonical git folder is `git_dir`;
// none when what git would read cannot be told.
std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir,
                                                                  FolderListings& listings = FolderListings::shared());
// The same with the common folder `git_dir` names read already: the one
// git is then pinned to.
std::optional<std::vector<std::filesystem::path>> git_read_places(const std::filesystem::path& git_dir,
                                                                  const std::filesystem::path& common,
                                                                  FolderListings& listings = FolderListings::shared());

}  // namespace tessarin::engine::git
