// tessarin-git-guard: a git of the engine's, stopped the way git cleans up
// after itself.
//
//   tessarin-git-guard <grace-ms> [--locks-in=<git folder>]... <git> [<argument>...]
//
// Runs `<git> <argument>...` (its argv[0] "git") as its child, in the
// session and process group the engine made for the guard, and ends as git
// ended: with its exit status, or by the signal that ended it. Each
// `--locks-in` names a git folder the engine resolved for this git (its git
// folder, the common folder, the engine's own copies it reads), absolute and
// with no link in it; the guard opens each as git starts, following no link,
// and holds it.
//
// Told to stop (SIGTERM, SIGINT or SIGHUP: the engine's drop of the call,
// git's time limit or output cap, the engine's stop, or the engine's death,
// whose signal the guard gets), it stops every other process of its group
// as git cleans up after itself:
//   1. each is frozen (SIGSTOP), and once all are, the locks each holds
//      open are noted and held;
//   2. each gets SIGTERM, then SIGCONT: git removes the locks it took;
//   3. once `grace-ms` has passed, SIGKILL to whatever of the group is left;
//   4. each noted lock git left is removed.
// Step 4 is what SIGTERM alone cannot do: git counts a lock as its own only
// once the open() that made it has returned, so a signal that arrives
// during that call (on a slow disk, a fair share of a fetch's time) finds
// it unknown and git leaves it behind.
//
// A lock is only what git makes as one: a file named `<name>.lock`, that a
// member holds open for writing (git makes each with O_CREAT|O_EXCL, so it
// is git's own), inside one of the given git folders and in no work tree
// kept there (a folder holding a `.git`). A file of the work tree is never
// one, whatever its name (git opens a tracked `yarn.lock` or `Cargo.lock`
// to hash it, and writes one in a checkout). The note holds
// the file itself, by the member's own descriptor, so that no other file
// can get its inode while the guard waits, and the folder it lies in,
// opened beneath the given git folder with no link followed, so that a
// folder renamed or swapped for a link meanwhile leads nowhere else. The
// removal goes through that folder, and only while the name there is
// still the held file: a lock another writer took once git let go of its
// own stays.
//
// git's outputs are pipes whose reading ends the engine holds: they close
// when the engine dies, or when a dropped call stops reading, and git would
// then die of SIGPIPE (or of a failed write) before its stop, unfrozen, as
// racy as any signal. So the guard holds a reading end of each too, and
// reads nothing from it: a git nobody reads waits once the pipe is full,
// until it is stopped.
//
// No library of the engine's: it starts with every git, and must stand
// under no sanitizer.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// How long the group may take to stop at a SIGSTOP: a process in an
// uninterruptible wait (a dead network mount) stops only once it returns.
constexpr long freeze_limit_ms = 1000;

long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfd_signal(int pidfd, int signo) { (void)::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0); }

// The state letter and group of a process, from its stat; none once gone.
struct ProcState {
  char state = '?';
  pid_t group = 0;
};

bool read_state(pid_t pid, ProcState& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const auto got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // The name may hold spaces and parentheses: the fields start after the last ')'.
  const char* after = std::strrchr(text, ')');
  if (after == nullptr) return false;
  char state = 0;
  int parent = 0, group = 0;
  if (std::sscanf(after + 1, " %c %d %d", &state, &parent, &group) != 3) return false;
  out.state = state;
  out.group = group;
  return true;
}

bool stopped_or_gone(pid_t pid) {
  ProcState st;
  if (!read_state(pid, st)) return true;
  return st.state == 'T' || st.state == 't' || st.state == 'Z' || st.state == 'X';
}

// A process of the group, pinned by a pidfd opened before its group was
// read, so that a signal never reaches a process that took its pid since.
struct Member {
  pid_t pid;
  int pidfd;
};

bool known(const std::vector<Member>& members, pid_t pid) {
  for (const auto& m : members)
    if (m.pid == pid) return true;
  return false;
}

// Adds every process of `group` not yet in `members`, this one aside.
void gather(pid_t group, std::vector<Member>& members) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self || known(members, static_cast<pid_t>(pid)))
      continue;
    const int pidfd = pidfd_open(static_cast<pid_t>(pid));
    if (pidfd < 0) continue;
    ProcState st;
    if (!read_state(static_cast<pid_t>(pid), st) || st.group != group) {
      ::close(pidfd);
      continue;
    }
    members.push_back(Member{static_cast<pid_t>(pid), pidfd});
  }
  ::closedir(proc);
}

// Stops every process of the group and waits until all are stopped, again
// for those that a member started meanwhile, until a look finds no new one
// or the limit has passed.
void freeze(pid_t group, std::vector<Member>& members, long long until) {
  std::size_t signalled = 0;
  for (;;) {
    const std::size_t before = members.size();
    gather(group, members);
    for (; signalled < members.size(); ++signalled) pidfd_signal(members[signalled].pidfd, SIGSTOP);
    for (;;) {
      bool all = true;
      for (const auto& m : members) all = all && stopped_or_gone(m.pid);
      if (all || now_ms() >= until) break;
      pause_ms(1);
    }
    if (members.size() == before || now_ms() >= until) return;
  }
}

// Whether a walk may go through a work tree.
enum class WorkTrees { allowed, refused };

// The folder `rel` (components separated by '/', none empty, "." or "..")
// beneath `at`, reached a component at a time with no link followed, as a
// path descriptor; none where a component is missing or a link. With
// `WorkTrees::refused`, none either where a folder on the way holds a
// `.git`: that is a work tree kept inside a git folder (a bare
// repository's worktrees may be), and no lock of git's lies in one.
int walk_beneath(int at, std::string_view rel, WorkTrees work_trees) {
  int folder = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
  for (std::size_t from = 0; folder >= 0 && !rel.empty() && from <= rel.size();) {
    std::size_t to = rel.find('/', from);
    if (to == std::string_view::npos) to = rel.size();
    const std::string part(rel.substr(from, to - from));
    from = to + 1;
    int next = -1;
    if (!part.empty() && part != "." && part != "..")
      next = ::openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    struct stat st {};
    if (next >= 0 && work_trees == WorkTrees::refused && ::fstatat(next, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ::close(next);
      next = -1;
    }
    folder = next;
  }
  return folder;
}

// The same for a given git folder, from the root: by one openat2 where
// the kernel has it.
int open_folder_beneath(int at, std::string_view rel) {
  const std::string text(rel);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, at, text.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return walk_beneath(at, rel, WorkTrees::allowed);
}

// A git folder the engine gave for this git (its git folder, the common
// folder, the engine's own copies), opened once as the guard starts.
struct GitFolder {
  std::string path;
  int fd;
};

// Whether `path` is absolute and plain: no empty, "." or ".." component,
// nor the root alone; as the engine names a folder it resolved.
bool plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t from = 1; from <= path.size();) {
    std::size_t to = path.find('/', from);
    if (to == std::string_view::npos) to = path.size();
    const auto part = path.substr(from, to - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = to + 1;
  }
  return true;
}

void open_git_folder(std::string_view path, std::vector<GitFolder>& folders) {
  if (!plain_absolute(path)) return;
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  const int fd = open_folder_beneath(root, path.substr(1));
  ::close(root);
  if (fd >= 0) folders.push_back(GitFolder{std::string(path), fd});
}

// A lock git made, held from its note to its removal: the file itself
// (whose inode no other file can take while it is held) and the folder it
// was found in, reached beneath a given git folder with no link followed.
struct Lock {
  int file;
  int folder;
  std::string name;
  dev_t dev;
  ino_t ino;
};

bool same_file(const struct stat& a, dev_t dev, ino_t ino) { return S_ISREG(a.st_mode) && a.st_dev == dev && a.st_ino == ino; }

// Whether `name` is a name git gives a lock: `<file>.lock`.
bool lock_name(std::string_view name) {
  constexpr std::string_view suffix = ".lock";
  return name.size() > suffix.size() && name.ends_with(suffix);
}

// Whether descriptor `fd` of `pid` is open for writing, from its fdinfo.
bool open_for_writing(pid_t pid, const char* fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%s", pid, fd);
  const int info = ::open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[512];
  const auto got = ::read(info, text, sizeof text - 1);
  ::close(info);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(flags + 6, &end, 8);
  if (end == flags + 6) return false;
  const unsigned long mode = value & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

// The locks a frozen member holds open for writing in the given git folders.
void note_locks(pid_t pid, const std::vector<GitFolder>& folders, std::vector<Lock>& locks) {
  if (folders.empty()) return;
  char listed[64];
  std::snprintf(listed, sizeof listed, "/proc/%d/fd", pid);
  DIR* fds = ::opendir(listed);
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const auto n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view named(target, static_cast<std::size_t>(n));
    const auto slash = named.rfind('/');
    if (named.front() != '/' || slash == std::string_view::npos || !lock_name(named.substr(slash + 1))) continue;
    const auto parent = named.substr(0, slash);
    const GitFolder* within = nullptr;
    for (const auto& f : folders)
      if (parent == f.path || (parent.starts_with(f.path) && parent[f.path.size()] == '/')) within = &f;
    if (within == nullptr || !open_for_writing(pid, entry->d_name)) continue;
    // The very file the member holds, through its descriptor's own link.
    const int file = ::openat(::dirfd(fds), entry->d_name, O_PATH | O_CLOEXEC);
    if (file < 0) continue;
    struct stat held {};
    if (::fstat(file, &held) != 0 || !S_ISREG(held.st_mode) ||
        std::any_of(locks.begin(), locks.end(),
                    [&](const Lock& l) { return l.dev == held.st_dev && l.ino == held.st_ino; })) {
      ::close(file);
      continue;
    }
    const auto rel = parent.size() > within->path.size() ? parent.substr(within->path.size() + 1) : std::string_view();
    const int folder = walk_beneath(within->fd, rel, WorkTrees::refused);
    Lock lock{file, folder, std::string(named.substr(slash + 1)), held.st_dev, held.st_ino};
    struct stat there {};
    // The name in that folder must be this file: else the path read was
    // not where it lies (a folder renamed meanwhile).
    if (folder < 0 || ::fstatat(folder, lock.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(there, lock.dev, lock.ino)) {
      ::close(file);
      if (folder >= 0) ::close(folder);
      continue;
    }
    locks.push_back(std::move(lock));
  }
  ::closedir(fds);
}

// Removes the noted lock git left: through the held folder, and only while
// its name there is still the held file.
void remove_left(const Lock& lock) {
  struct stat st {};
  if (::fstatat(lock.folder, lock.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, lock.dev, lock.ino))
    ::unlinkat(lock.folder, lock.name.c_str(), 0);
}

// Waits for `git` to end, at most until `until`: its wait status, or none.
bool wait_until(pid_t git, int git_fd, long long until, int& status) {
  for (;;) {
    const pid_t got = ::waitpid(git, &status, WNOHANG);
    if (got == git) return true;
    if (got < 0 && errno != EINTR) return false;
    const long long left = until - now_ms();
    if (left <= 0) return false;
    pollfd p{git_fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left));
  }
}

bool all_gone(const std::vector<Member>& members) {
  for (const auto& m : members) {
    pollfd p{m.pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return false;
  }
  return true;
}

// Stops git's group as git cleans up after itself; git's wait status.
int stop_group(pid_t git, int git_fd, long grace_ms, const std::vector<GitFolder>& folders) {
  const pid_t group = ::getpgrp();
  const long long started = now_ms();
  std::vector<Member> members;
  freeze(group, members, started + std::min(grace_ms, freeze_limit_ms));
  std::vector<Lock> locks;
  for (const auto& m : members) note_locks(m.pid, folders, locks);
  for (const auto& m : members) pidfd_signal(m.pidfd, SIGTERM);
  for (const auto& m : members) pidfd_signal(m.pidfd, SIGCONT);
  const long long until = started + grace_ms;
  int status = 0;
  bool ended = wait_until(git, git_fd, until, status);
  while (!all_gone(members) && now_ms() < until) pause_ms(5);
  // What is left after the grace, and what it started meanwhile.
  gather(group, members);
  for (const auto& m : members) pidfd_signal(m.pidfd, SIGKILL);
  if (!ended) {
    while (::waitpid(git, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const auto& lock : locks) {
    remove_left(lock);
    ::close(lock.file);
    ::close(lock.folder);
  }
  for (const auto& m : members) ::close(m.pidfd);
  return status;
}

// Ends as git ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signo = WTERMSIG(status);
    // The signal's own core, if any, is git's, not the guard's.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signo);
    ::_exit(128 + signo);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view locks_in = "--locks-in=";
  // Where git's program is named, after the folders.
  const int at = [&] {
    int i = 2;
    while (i < argc && std::string_view(argv[i]).starts_with(locks_in)) ++i;
    return i;
  }();
  if (at >= argc) {
    std::fprintf(stderr, "usage: tessarin-git-guard <grace-ms> [--locks-in=<git folder>]... <git> [<argument>...]\n");
    return 2;
  }
  char* end = nullptr;
  const long grace_ms = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || grace_ms < 0) {
    std::fprintf(stderr, "tessarin-git-guard: not a grace in milliseconds: %s\n", argv[1]);
    return 2;
  }
  // The stop signals are read, never handled: one that comes before git
  // has started waits for it.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signo);
  ::sigprocmask(SIG_BLOCK, &stops, &before);
  const int told = ::signalfd(-1, &stops, SFD_CLOEXEC);
  const pid_t self = ::getpid();
  // A reading end of each output pipe, held to the end (see above).
  for (int fd : {1, 2}) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    (void)::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  std::vector<char*> args(argv + at, argv + argc);
  args.push_back(nullptr);
  const char* program = argv[at];
  char git_name[] = "git";
  args[0] = git_name;

  // vfork: the child only sets its signals up and execs (as the engine's
  // own spawner makes its children), and no copy of the guard is made.
  const pid_t git = ::vfork();
  if (git < 0) {
    std::fprintf(stderr, "tessarin-git-guard: cannot start git: %s\n", std::strerror(errno));
    return 127;
  }
  if (git == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // Should the guard itself be killed, git still gets a signal it
    // cleans up on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(127);
    ::execv(program, args.data());
    ::_exit(127);
  }
  int status = 0;
  // Ended already: it could not exec (127), or git was that quick.
  if (::waitpid(git, &status, WNOHANG) == git) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      std::fprintf(stderr, "tessarin-git-guard: cannot start %s\n", program);
    end_as(status);
  }
  const int git_fd = pidfd_open(git);
  // Opened while git starts: what the engine resolved, held from now on.
  std::vector<GitFolder> folders;
  for (int i = 2; i < at; ++i) open_git_folder(std::string_view(argv[i]).substr(locks_in.size()), folders);
  // git's outputs end with git: the guard writes to none of them.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0)
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);

  for (;;) {
    const pid_t got = ::waitpid(git, &status, WNOHANG);
    if (got == git) end_as(status);
    // No git to wait for (never so, but a guard must not hang).
    if (got < 0 && errno != EINTR) ::_exit(1);
    pollfd watched[2] = {{told, POLLIN, 0}, {git_fd, POLLIN, 0}};
    const int ready = ::poll(watched, git_fd >= 0 ? 2 : 1, git_fd >= 0 ? -1 : 10);
    if (ready > 0 && (watched[0].revents & POLLIN)) end_as(stop_group(git, git_fd, grace_ms, folders));
  }
}
