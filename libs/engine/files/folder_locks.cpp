#include "engine/files/folder_locks.hpp"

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
  std::vector<std::string> folders;
  for (auto folder = std::filesystem::path(key_of(file)).parent_path(); !folder.empty();
       folder = folder.parent_path()) {
    folders.push_back(folder.native());
    if (folder == folder.root_path()) break;
  }
  std::vector<rt::ReadGuard> held;
  held.reserve(folders.size());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto lock = lock_of(*it);
    held.push_back(co_await lock->read());
  }
  co_return held;
}

rt::Awaitable<rt::WriteGuard> FolderLocks::hold(const std::filesystem::path& folder) {
  auto lock = lock_of(key_of(folder));
  co_return co_await lock->write();
}

}  // namespace tessarin::engine::files
