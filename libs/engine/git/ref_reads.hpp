// The gits that read a checkout's refs, branches and HEAD (a branch list,
// the current branch, a ref's check, history and its labels), through the
// common folder judged at the door.
//
// Git 2.39 takes a repository's refs from the common folder its git folder's
// `commondir` names, whatever GIT_COMMON_DIR says; and a linked worktree's
// git folder lies where an agent of its project may write. So for a linked
// worktree these gits are given a git folder of the engine's own, made in
// the engine's temporary folder for the call: its `commondir` names the
// judged common folder, its `HEAD` is the worktree's HEAD read once. Nothing
// else is in it (no index), so only gits that read refs run there; a git
// that writes the checkout, or reads its index or tree, keeps the real git
// folder. For any other checkout the options are those given.
//
// Blocking work goes to the pool; safe from any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::engine::git {

struct GitCheckout;

// A git folder of the engine's own, removed when the last holder lets go.
class OwnGitDir {
public:
  explicit OwnGitDir(std::filesystem::path path) : path_(std::move(path)) {}
  OwnGitDir(const OwnGitDir&) = delete;
  OwnGitDir& operator=(const OwnGitDir&) = delete;
  // Two small files and their folder: no more than a lookup costs.
  ~OwnGitDir();
  const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

struct RefReads {
  GitOptions options;
  // The git folder `options` name; none where the checkout's own is read.
  std::shared_ptr<const OwnGitDir> git_dir;
};

// The options of `pinned` (git pinned to `checkout`) for gits that read its
// refs, branches and HEAD. A linked worktree's HEAD is read now: a call that
// moved it reads it again with a new one. Fails where the folder cannot be
// made, naming it and the system's cause, or the HEAD cannot be read.
rt::Awaitable<Result<RefReads>> ref_reads(const GitCheckout& checkout, GitOptions pinned);

}  // namespace tessarin::engine::git
