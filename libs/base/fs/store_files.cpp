#include "base/fs/store_files.hpp"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {

struct NotedStore::Entry {
  UniqueFd folder;  // a path descriptor of the database's folder
  std::string name;
  dev_t dev = 0;
  ino_t database = 0;  // the inode the connection opened, whatever its name becomes
  std::vector<ino_t> beside;  // the log, shared-memory and journal files, as last looked up
};

namespace {

using Entry = NotedStore::Entry;

struct Noted {
  std::shared_mutex lock;
  std::vector<std::shared_ptr<Entry>> entries;
};

Noted& noted() {
  static Noted* n = new Noted;  // readers may run while the process ends
  return *n;
}

// The files beside the database, looked up by name without following a
// link: what is there now.
std::vector<ino_t> look_beside(const Entry& e) {
  std::vector<ino_t> found;
  for (const char* suffix : beside_database) {
    struct stat st {};
    const auto name = e.name + suffix;
    if (::fstatat(e.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == e.dev)
      found.push_back(st.st_ino);
  }
  return found;
}

bool among(const std::vector<ino_t>& inodes, ino_t ino) {
  return std::find(inodes.begin(), inodes.end(), ino) != inodes.end();
}

bool names(const Entry& e, const struct stat& st) {
  return e.dev == st.st_dev && (e.database == st.st_ino || among(e.beside, st.st_ino));
}

}  // namespace

NotedStore::NotedStore(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
NotedStore::NotedStore(NotedStore&&) noexcept = default;
NotedStore& NotedStore::operator=(NotedStore&& other) noexcept {
  if (this != &other) {
    NotedStore gone(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

NotedStore::~NotedStore() {
  if (!entry_) return;
  auto& n = noted();
  std::unique_lock hold(n.lock);
  std::erase(n.entries, entry_);
}

Result<NotedStore> note_store(const std::filesystem::path& database) {
  auto entry = std::make_shared<Entry>();
  const auto folder = database.has_parent_path() ? database.parent_path() : std::filesystem::path(".");
  entry->folder = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!entry->folder) return fail(Error::last_os());
  entry->name = database.filename().native();
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(Error::os(S_ISLNK(st.st_mode) ? ELOOP : EINVAL));
  entry->dev = st.st_dev;
  entry->database = st.st_ino;
  entry->beside = look_beside(*entry);
  auto& n = noted();
  std::unique_lock hold(n.lock);
  n.entries.push_back(entry);
  return NotedStore(std::move(entry));
}

bool is_store_file(const struct stat& st) {
  auto& n = noted();
  std::vector<std::shared_ptr<Entry>> same_device;
  {
    std::shared_lock hold(n.lock);
    for (const auto& e : n.entries) {
      if (names(*e, st)) return true;
      if (e->dev == st.st_dev) same_device.push_back(e);
    }
  }
  // A file of one name is a store's only under the store's own name, which
  // the readers' own fences keep them from; a second name on the store's
  // device may be a link to a log or shared-memory file SQLite made since.
  if (same_device.empty() || st.st_nlink < 2) return false;
  bool found = false;
  for (const auto& e : same_device) {
    auto beside = look_beside(*e);
    found = found || among(beside, st.st_ino);
    std::unique_lock hold(n.lock);
    e->beside = std::move(beside);
  }
  return found;
}

Result<UniqueFd> reopen_held(int held, int flags) {
  const auto name = "/proc/thread-self/fd/" + std::to_string(held);
  int fd;
  do fd = ::open(name.c_str(), flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(fd);
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path, int flags) {
  UniqueFd held(::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
  if (!held) return fail(Error::last_os());
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail(Error::os(ELOOP));
  if (S_ISREG(st.st_mode) && is_store_file(st)) return fail(Error(store_file_refusal));
  auto opened = reopen_held(held.get(), flags & ~O_NOFOLLOW);
  // A process with no /proc (a helper started in a mount namespace of its
  // own) reads its own files by name once the held one is judged.
  if (!opened && opened.error().code() == std::errc::no_such_file_or_directory &&
      ::access("/proc/thread-self/fd", F_OK) != 0) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) return fail(Error::last_os());
    return fd;
  }
  return opened;
}

}  // namespace tessarin::fs
