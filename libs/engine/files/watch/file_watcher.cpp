/*
 * Turns raw inotify events into WatchEvents for a handler. start sets up the descriptors and the
 * first watches on the caller's thread and only then launches the thread that polls, reads and
 * reports. folders_ maps watch descriptors to paths; it has no lock, because from the launch on
 * that thread alone touches it. Events carry just a descriptor and a name, so the map must follow
 * renames, new folders and dropped watches for the reported paths to be right.
 */
#include "engine/files/watch/file_watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "engine/files/folder_walk.hpp"

namespace tessarin::engine::files {

namespace {

// IN_ONLYDIR makes adding a watch fail if the path has stopped being a folder by then.
// IN_EXCL_UNLINK silences entries that are already unlinked but still held open.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string errno_text(int err) { return Error::os(err).message(); }

WatchEvent event_of(EventKind kind, std::filesystem::path path) {
  WatchEvent e;
  e.kind = kind;
  e.paths.push_back(std::move(path));
  return e;
}

WatchEvent modify_of(ModifyKind modify, RenameMode mode, std::vector<std::filesystem::path> paths) {
  WatchEvent e;
  e.kind = EventKind::Modify;
  e.modify = modify;
  e.rename = mode;
  e.paths = std::move(paths);
  return e;
}

}  // namespace

FileWatcher::FileWatcher(std::filesystem::path root, bool recursive, WatchHandler handler,
                         std::vector<std::filesystem::path> left_out)
    : root_(std::move(root)), recursive_(recursive), handler_(std::move(handler)), left_out_(std::move(left_out)) {}

bool FileWatcher::left_out(const std::filesystem::path& folder) const {
  return std::ranges::find(left_out_, folder) != left_out_.end();
}

Result<std::unique_ptr<FileWatcher>> FileWatcher::start(const std::filesystem::path& root, bool recursive,
                                                       WatchHandler handler, std::vector<std::filesystem::path> left_out) {
  std::unique_ptr<FileWatcher> w(new FileWatcher(root, recursive, std::move(handler), std::move(left_out)));
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail("inotify: " + errno_text(errno));
  w->inotify_.reset(fd);
  int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return fail("eventfd: " + errno_text(errno));
  w->wake_.reset(ev);
  // Without IN_DONT_FOLLOW, so the root itself may be a link to a folder; the watches below it
  // refuse links.
  int wd = ::inotify_add_watch(fd, root.c_str(), watch_mask);
  if (wd < 0) return fail("watch " + root.string() + ": " + errno_text(errno));
  w->root_wd_ = wd;
  w->folders_[wd] = root;
  if (recursive) {
    auto added = w->add_tree(root, false);
    if (!added) return std::unexpected(added.error());
  }
  // Must come last: the new thread uses the descriptors and folders_ without a lock. On the
  // earlier failure returns there is no thread yet, and the destructor only releases what was
  // opened.
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

FileWatcher::~FileWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // The thread uses the members through a raw pointer, so it has to end before they are
    // destroyed. Called from the handler this would be the thread joining itself.
    thread_.join();
  }
}

// Watches every folder below `folder` (breadth first, links not followed).
// Only running out of watches is an error; folders that vanish or cannot
// be read are passed over.
Result<void> FileWatcher::add_tree(const std::filesystem::path& folder, bool report_new) {
  std::optional<Error> limit;
  walk_breadth_first(folder, [&](const std::filesystem::path& path, bool is_folder) {
    // Entries made in a new folder before its watch existed are told as
    // created, so nothing made in that gap goes unseen.
    if (report_new) handler_(event_of(EventKind::Create, path));
    if (!is_folder || left_out(path)) return WalkStep::Skip;
    int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), watch_mask | IN_DONT_FOLLOW);
    if (wd < 0) {
      // ENOSPC means the limit of watches is reached and ENOMEM that the kernel lacks memory;
      // either would hit the following folders too, so the walk ends. Other errors concern this
      // folder alone.
      if (errno != ENOSPC && errno != ENOMEM) return WalkStep::Skip;
      limit = Error("watch " + path.string() + ": " + errno_text(errno));
      return WalkStep::Stop;
    }
    // The kernel returns the same descriptor for a folder it already watches, so this also
    // replaces an outdated path.
    folders_[wd] = path;
    return WalkStep::Enter;
  });
  if (limit) return std::unexpected(std::move(*limit));
  return {};
}

// A watched folder renamed within the tree: its watches follow it, so
// their events name the new paths.
void FileWatcher::rename_folders(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (auto& [wd, path] : folders_) {
    // For a rename of /w/a to /w/b, /w/a itself gives "." and becomes /w/b, and /w/a/x becomes
    // /w/b/x. /w/ab gives "../ab" and is left as it is, which a plain prefix test would get wrong.
    auto rel = path.lexically_relative(from);
    if (rel.empty() || *rel.begin() == "..") continue;
    path = rel == "." ? to : to / rel;
  }
}

void FileWatcher::run() {
  pthread_setname_np(pthread_self(), "fs-watch");
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      handler_(WatchError{"poll: " + errno_text(errno)});
      return;
    }
    // Tested before the inotify descriptor, so a stop takes precedence over events still waiting,
    // which are then not reported.
    if (fds[1].revents) return;
    if (fds[0].revents) read_events();
  }
}

void FileWatcher::read_events() {
  alignas(inotify_event) char buf[64 * 1024];
  auto n = ::read(inotify_.get(), buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno != EAGAIN && errno != EINTR) handler_(WatchError{"inotify read: " + errno_text(errno)});
    return;
  }
  struct Raw {
    std::uint32_t mask;
    std::uint32_t cookie;
    std::filesystem::path path;
    int wd;
  };
  // The whole batch is collected before anything is reported, because matching a rename means
  // looking ahead for its second half.
  std::vector<Raw> raws;
  for (char* p = buf; p < buf + n;) {
    auto* e = reinterpret_cast<inotify_event*>(p);
    p += sizeof(inotify_event) + e->len;
    // Has to precede the lookup: an overflow belongs to no watch, so it would be dropped as an
    // unknown descriptor.
    if (e->mask & IN_Q_OVERFLOW) {
      raws.push_back({IN_Q_OVERFLOW, 0, {}, -1});
      continue;
    }
    auto dir = folders_.find(e->wd);
    if (dir == folders_.end()) continue;
    // The kernel has already ended this watch, so the entry goes and no stale path stays behind.
    if (e->mask & IN_IGNORED) {
      folders_.erase(dir);
      continue;
    }
    // An event about the watched folder itself carries no name, and the folder's own path is used.
    std::filesystem::path path = e->len ? dir->second / e->name : dir->second;
    raws.push_back({e->mask, e->cookie, std::move(path), e->wd});
  }
  std::vector<bool> paired(raws.size(), false);
  for (std::size_t i = 0; i < raws.size(); ++i) {
    auto& r = raws[i];
    if (r.mask == IN_Q_OVERFLOW) {
      WatchEvent e;
      e.kind = EventKind::Other;
      e.rescan = true;
      handler_(std::move(e));
      continue;
    }
    const bool is_dir = r.mask & IN_ISDIR;
    if (r.mask & IN_CREATE) handler_(event_of(EventKind::Create, r.path));
    if (r.mask & IN_MODIFY) handler_(modify_of(ModifyKind::Data, RenameMode::Any, {r.path}));
    if (r.mask & IN_ATTRIB) handler_(modify_of(ModifyKind::Metadata, RenameMode::Any, {r.path}));
    if (r.mask & IN_MOVED_FROM) {
      handler_(modify_of(ModifyKind::Name, RenameMode::From, {r.path}));
      // Both halves of a rename share a cookie, but they are matched only within one read. If the
      // second half comes in a later read, it is reported as a lone To, and a folder is then
      // watched and walked as if new.
      for (std::size_t j = i + 1; j < raws.size(); ++j) {
        if ((raws[j].mask & IN_MOVED_TO) && raws[j].cookie == r.cookie && !paired[j]) {
          paired[j] = true;
          if (is_dir) rename_folders(r.path, raws[j].path);
          handler_(modify_of(ModifyKind::Name, RenameMode::To, {raws[j].path}));
          handler_(modify_of(ModifyKind::Name, RenameMode::Both, {r.path, raws[j].path}));
          break;
        }
      }
    }
    if ((r.mask & IN_MOVED_TO) && !paired[i]) handler_(modify_of(ModifyKind::Name, RenameMode::To, {r.path}));
    // The watch is set before the content is walked, so an entry made meanwhile is caught by one
    // or the other and may be told twice. A paired rename needs none of this, as its watches moved
    // along in rename_folders.
    if (recursive_ && is_dir && !left_out(r.path) && ((r.mask & IN_CREATE) || ((r.mask & IN_MOVED_TO) && !paired[i]))) {
      int wd = ::inotify_add_watch(inotify_.get(), r.path.c_str(), watch_mask | IN_DONT_FOLLOW);
      if (wd >= 0) {
        folders_[wd] = r.path;
        if (auto added = add_tree(r.path, true); !added) handler_(WatchError{added.error().message()});
      } else if (errno == ENOSPC) {
        handler_(WatchError{"watch " + r.path.string() + ": " + errno_text(errno)});
      }
    }
    if (r.mask & IN_DELETE) handler_(event_of(EventKind::Remove, r.path));
    // Only the root reports its own removal or move this way; a folder below it is already
    // reported through the watch on its parent.
    if ((r.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && r.wd == root_wd_) handler_(event_of(EventKind::Remove, r.path));
  }
}

}  // namespace tessarin::engine::files
