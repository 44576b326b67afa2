// tessarin-git-guard: a git of the engine's, stopped the way git cleans up
// after itself.
//
//   tessarin-git-guard <grace-ms> <git> [<argument>...]
//
// Runs `<git> <argument>...` (its argv[0] "git") as its child, in the
// session and process group the engine made for the guard, and ends as git
// ended: with its exit status, or by the signal that ended it.
//
// Told to stop (SIGTERM, SIGINT or SIGHUP: the engine's drop of the call,
// git's time limit or output cap, the engine's stop, or the engine's death,
// whose signal the guard gets), it stops every other process of its group
// as git cleans up after itself:
//   1. each is frozen (SIGSTOP), and once all are, the lock files (`*.lock`)
//      each holds open are noted with their device and inode;
//   2. each gets SIGTERM, then SIGCONT: git removes the locks it took;
//   3. once `grace-ms` has passed, SIGKILL to whatever of the group is left;
//   4. each noted lock still standing as that very file is removed.
// Step 4 is what SIGTERM alone cannot do: git counts a lock as its own only
// once the open() that made it has returned, so a signal that arrives
// during that call (on a slow disk, a fair share of a fetch's time) finds
// it unknown and git leaves it behind. Nobody else can take that name while
// the file stands, so a lock git held open is git's own to the end.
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

struct Lock {
  std::string path;
  dev_t dev;
  ino_t ino;
};

// The lock files a frozen member holds open.
void note_locks(pid_t pid, std::vector<Lock>& locks) {
  char folder[64];
  std::snprintf(folder, sizeof folder, "/proc/%d/fd", pid);
  DIR* fds = ::opendir(folder);
  if (fds == nullptr) return;
  constexpr std::string_view suffix = ".lock";
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const auto n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view named(target, static_cast<std::size_t>(n));
    if (named.front() != '/' || !named.ends_with(suffix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(fds), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    locks.push_back(Lock{std::string(named), st.st_dev, st.st_ino});
  }
  ::closedir(fds);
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
int stop_group(pid_t git, int git_fd, long grace_ms) {
  const pid_t group = ::getpgrp();
  const long long started = now_ms();
  std::vector<Member> members;
  freeze(group, members, started + std::min(grace_ms, freeze_limit_ms));
  std::vector<Lock> locks;
  for (const auto& m : members) note_locks(m.pid, locks);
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
    struct stat st {};
    if (::lstat(lock.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == lock.dev &&
        st.st_ino == lock.ino)
      ::unlink(lock.path.c_str());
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
  if (argc < 3) {
    std::fprintf(stderr, "usage: tessarin-git-guard <grace-ms> <git> [<argument>...]\n");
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
  std::vector<char*> args(argv + 2, argv + argc);
  args.push_back(nullptr);
  const char* program = argv[2];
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
    if (ready > 0 && (watched[0].revents & POLLIN)) end_as(stop_group(git, git_fd, grace_ms));
  }
}
