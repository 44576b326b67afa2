#include "engine/files/folder_locks.hpp"

#include <set>

#include "engine/files/lock_table.hpp"

namespace tessarin::engine::files {

namespace {

// One spelling of a folder: no "." or "..", no trailing separator.
std::string key_of(const std::filesystem::path& folder) {
  auto text = folder.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::shared_ptr<rt::AsyncRwLock> FolderLocks::lock_of(const std::string& folder) {
  std::lock_guard lock(mu_);
  return lock_in(locks_, folder);
}

rt::Awaitable<std::vector<rt::ReadGuard>> FolderLocks::share_above(const std::filesystem::path& file) {
  // Named: GCC 12 cannot take a braced temporary into an awaited call.
  std::vector<std::filesystem::path> paths;
  paths.push_back(file);
  auto held = co_await share_above(std::move(paths));
  co_return held;
}

rt::Awaitable<std::vector<rt::ReadGuard>> FolderLocks::share_above(std::vector<std::filesystem::path> paths) {
  // A folder above two paths is taken once: a second shared wait could
  // queue behind a rewrite that waits for the first.
  std::set<std::string> folders;
  for (const auto& path : paths) {
    for (auto folder = std::filesystem::path(key_of(path)).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      folders.insert(folder.native());
      if (folder == folder.root_path()) break;
    }
  }
  std::vector<rt::ReadGuard> held;
  held.reserve(folders.size());
  for (const auto& folder : folders) {
    auto lock = lock_of(folder);
    held.push_back(co_await lock->read());
  }
  co_return held;
}

rt::Awaitable<rt::WriteGuard> FolderLocks::hold(const std::filesystem::path& folder) {
  auto lock = lock_of(key_of(folder));
  co_return co_await lock->write();
}

}  // namespace tessarin::engine::files
