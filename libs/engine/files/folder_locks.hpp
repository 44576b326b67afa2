// Folder locks: what keeps the workspace writers (saves, moves, deletes)
// out of a folder that another service rewrites as a whole (a discard
// restoring a checkout, a branch switch). A writer holds every folder above
// each path it writes shared, from "/" down to the path's own folder; a
// rewrite holds its one folder exclusively. So a writer of anything below
// that folder, through whatever target it came (a chat, a space on the
// folder or one above it), waits for the rewrite to end, and a rewrite
// waits for the writers under way there to end.
//
// Paths are absolute and canonical, compared as text. Shared holds are
// taken in the order of their text (so top-down) and an exclusive holder
// waits for nothing else while it holds its folder, so the two never wait
// on each other in a circle. A lock stays in the table while anyone refers
// to it or holds it.
//
// Safe from any thread; the table's lock is never held across a wait.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/async_rw_lock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::files {

class FolderLocks {
public:
  // Every folder above `file` held shared.
  rt::Awaitable<std::vector<rt::ReadGuard>> share_above(const std::filesystem::path& file);
  // Every folder above any of `paths` held shared, each once.
  rt::Awaitable<std::vector<rt::ReadGuard>> share_above(std::vector<std::filesystem::path> paths);
  // `folder` held exclusively.
  rt::Awaitable<rt::WriteGuard> hold(const std::filesystem::path& folder);

private:
  std::shared_ptr<rt::AsyncRwLock> lock_of(const std::string& folder);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<rt::AsyncRwLock>> locks_;
};

}  // namespace tessarin::engine::files
