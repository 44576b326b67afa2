/* A preload library that holds a program at one exact file call: the n-th
 * call of the chosen kinds whose path (or either path, for a rename or a
 * link) matches one of the given patterns stops the whole process with
 * SIGSTOP, before the call or just after it returned. Whoever watches the
 * process (the race soak) then kills it with SIGKILL at exactly that step,
 * which no polling of the files from outside can do.
 *
 * Set by the environment, read once when the library is loaded and then
 * removed from it (with LD_PRELOAD), so that the program's own children,
 * its gits, run without it:
 *   CALL_HOLD_PATHS   patterns separated by '|'; '*' matches any run of
 *                     characters, '/' included. A relative name is judged
 *                     joined to the folder its descriptor (or the working
 *                     folder) names.
 *   CALL_HOLD_CALLS   a comma list of kinds: "create" (open, open64,
 *                     openat, openat64, creat with O_CREAT), "link" (link,
 *                     linkat), "rename" (rename, renameat, renameat2),
 *                     "unlink" (unlink, unlinkat), or those calls by name.
 *   CALL_HOLD_NTH     which matching call holds, from 1.
 *   CALL_HOLD_WHEN    "before" (the default) or "after" the call.
 *   CALL_HOLD_REPORT  a file the held call is described in before the stop.
 *   CALL_HOLD_ARM     a file that must exist for a call to be counted, so
 *                     that the watcher starts the count when it chooses.
 * Without CALL_HOLD_PATHS every call goes through untouched.
 *
 * Only the process that loaded the library holds: a child between fork and
 * exec runs the same code and passes through. The calls themselves are
 * made as system calls, so nothing here resolves symbols, allocates or
 * takes a lock: what runs on a call is async-signal-safe. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#define HOLD_TEXT 4096
#define HOLD_PATH 8192

static char paths_[HOLD_TEXT];
static char calls_[HOLD_TEXT];
static char report_[HOLD_TEXT];
static char arm_[HOLD_TEXT];
static long nth_;
static int after_;
static pid_t owner_;
static long seen_;

static void copy_setting(char* to, const char* name) {
  const char* value = getenv(name);
  if (!value) return;
  size_t n = strlen(value);
  if (n >= HOLD_TEXT) n = HOLD_TEXT - 1;
  memcpy(to, value, n);
  to[n] = '\0';
}

__attribute__((constructor)) static void read_settings(void) {
  copy_setting(paths_, "CALL_HOLD_PATHS");
  copy_setting(calls_, "CALL_HOLD_CALLS");
  copy_setting(report_, "CALL_HOLD_REPORT");
  copy_setting(arm_, "CALL_HOLD_ARM");
  const char* nth = getenv("CALL_HOLD_NTH");
  nth_ = nth ? strtol(nth, NULL, 10) : 0;
  const char* when = getenv("CALL_HOLD_WHEN");
  after_ = when && strcmp(when, "after") == 0;
  owner_ = (pid_t)syscall(SYS_getpid);
  static const char* const names[] = {"LD_PRELOAD",     "CALL_HOLD_PATHS",  "CALL_HOLD_CALLS", "CALL_HOLD_NTH",
                                      "CALL_HOLD_WHEN", "CALL_HOLD_REPORT", "CALL_HOLD_ARM"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) unsetenv(names[i]);
}

/* '*' matches any run of characters; everything else matches itself. */
static int glob_match(const char* pattern, size_t plen, const char* text) {
  size_t p = 0, t = 0, star = (size_t)-1, from = 0;
  const size_t tlen = strlen(text);
  while (t < tlen) {
    if (p < plen && pattern[p] == '*') {
      star = p++;
      from = t;
    } else if (p < plen && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != (size_t)-1) {
      p = star + 1;
      t = ++from;
    } else {
      return 0;
    }
  }
  while (p < plen && pattern[p] == '*') ++p;
  return p == plen;
}

static int any_pattern(const char* path) {
  const char* at = paths_;
  while (*at) {
    const char* end = strchr(at, '|');
    const size_t n = end ? (size_t)(end - at) : strlen(at);
    if (n > 0 && glob_match(at, n, path)) return 1;
    if (!end) break;
    at = end + 1;
  }
  return 0;
}

/* Whether `call` (or its kind) is among the chosen ones. */
static int chosen_call(const char* call, const char* kind) {
  const char* at = calls_;
  while (*at) {
    const char* end = strchr(at, ',');
    const size_t n = end ? (size_t)(end - at) : strlen(at);
    if ((strlen(call) == n && memcmp(at, call, n) == 0) || (strlen(kind) == n && memcmp(at, kind, n) == 0)) return 1;
    if (!end) break;
    at = end + 1;
  }
  return 0;
}

static size_t append(char* to, size_t at, const char* text) {
  while (*text && at + 1 < HOLD_PATH) to[at++] = *text++;
  to[at] = '\0';
  return at;
}

/* `name` as a full path: joined to the folder `dirfd` names, or to the
 * working folder. */
static void full_path(int dirfd, const char* name, char* out) {
  out[0] = '\0';
  if (!name) return;
  if (name[0] == '/' || (dirfd != AT_FDCWD && dirfd < 0)) {
    append(out, 0, name);
    return;
  }
  long n;
  if (dirfd == AT_FDCWD) {
    n = syscall(SYS_getcwd, out, HOLD_PATH - 1);
    n = n > 0 ? (long)strlen(out) : 0;
  } else {
    char link[32] = "/proc/self/fd/";
    size_t at = strlen(link);
    char digits[16];
    int k = 0;
    for (unsigned v = (unsigned)dirfd; k == 0 || v > 0; v /= 10) digits[k++] = (char)('0' + v % 10);
    while (k > 0) link[at++] = digits[--k];
    link[at] = '\0';
    n = syscall(SYS_readlinkat, AT_FDCWD, link, out, HOLD_PATH - 1);
    if (n < 0) n = 0;
  }
  out[n] = '\0';
  size_t at = (size_t)n;
  at = append(out, at, "/");
  append(out, at, name);
}

static int matches(int dirfd, const char* name) {
  char path[HOLD_PATH];
  full_path(dirfd, name, path);
  return path[0] && any_pattern(path);
}

static void report(const char* call, int dirfd, const char* name, int dirfd2, const char* name2) {
  if (!report_[0]) return;
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, report_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[2 * HOLD_PATH + 64];
  char path[HOLD_PATH];
  size_t at = 0;
  text[0] = '\0';
  for (const char* s = after_ ? "after " : "before "; *s;) text[at++] = *s++;
  for (const char* s = call; *s;) text[at++] = *s++;
  text[at++] = ' ';
  full_path(dirfd, name, path);
  for (const char* s = path; *s;) text[at++] = *s++;
  if (name2) {
    text[at++] = ' ';
    full_path(dirfd2, name2, path);
    for (const char* s = path; *s;) text[at++] = *s++;
  }
  text[at++] = '\n';
  for (size_t done = 0; done < at;) {
    const long n = syscall(SYS_write, fd, text + done, at - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  syscall(SYS_close, fd);
}

/* Whether this call is the one to hold at: counted once it is chosen and
 * names a matching path. */
static int counted(const char* call, const char* kind, int dirfd, const char* name, int dirfd2, const char* name2) {
  if (!paths_[0] || nth_ <= 0 || !chosen_call(call, kind)) return 0;
  if ((pid_t)syscall(SYS_getpid) != owner_) return 0;
  if (!matches(dirfd, name) && !(name2 && matches(dirfd2, name2))) return 0;
  if (arm_[0] && syscall(SYS_faccessat, AT_FDCWD, arm_, F_OK, 0) != 0) return 0;
  if (__atomic_add_fetch(&seen_, 1, __ATOMIC_SEQ_CST) != nth_) return 0;
  report(call, dirfd, name, dirfd2, name2);
  return 1;
}

/* The call's errno is left as the caller had it. */
static int is_held(const char* call, const char* kind, int dirfd, const char* name, int dirfd2, const char* name2) {
  const int saved = errno;
  const int held = counted(call, kind, dirfd, name, dirfd2, name2);
  errno = saved;
  return held;
}

/* The whole process stops; errno is kept for the caller. The stop is sent
 * to this very thread: one sent to the process is taken by another thread
 * (its first), and this one would run on into its call meanwhile. A stop
 * signal sent to one thread stops them all, this one first, as it leaves
 * the system call. */
static void hold(void) {
  const int saved = errno;
  syscall(SYS_tgkill, owner_, (pid_t)syscall(SYS_gettid), SIGSTOP);
  errno = saved;
}

static long held_call(int held, long (*call)(const void*), const void* args) {
  if (held && !after_) hold();
  const long rc = call(args);
  if (held && after_) hold();
  return rc;
}

/* ---- the calls ---- */

struct two_paths {
  int olddirfd;
  const char* oldpath;
  int newdirfd;
  const char* newpath;
  unsigned flags;
};

static long do_renameat2(const void* a) {
  const struct two_paths* p = a;
  return syscall(SYS_renameat2, p->olddirfd, p->oldpath, p->newdirfd, p->newpath, p->flags);
}

static long do_linkat(const void* a) {
  const struct two_paths* p = a;
  return syscall(SYS_linkat, p->olddirfd, p->oldpath, p->newdirfd, p->newpath, (int)p->flags);
}

static long do_unlinkat(const void* a) {
  const struct two_paths* p = a;
  return syscall(SYS_unlinkat, p->olddirfd, p->oldpath, (int)p->flags);
}

struct opening {
  int dirfd;
  const char* path;
  int flags;
  mode_t mode;
};

static long do_openat(const void* a) {
  const struct opening* o = a;
  return syscall(SYS_openat, o->dirfd, o->path, o->flags, o->mode);
}

static int renamed(const char* call, int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned flags) {
  const struct two_paths p = {olddirfd, oldpath, newdirfd, newpath, flags};
  const int held = is_held(call, "rename", olddirfd, oldpath, newdirfd, newpath);
  return (int)held_call(held, do_renameat2, &p);
}

int rename(const char* oldpath, const char* newpath) {
  return renamed("rename", AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return renamed("renameat", olddirfd, oldpath, newdirfd, newpath, 0);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  return renamed("renameat2", olddirfd, oldpath, newdirfd, newpath, flags);
}

static int linked(const char* call, int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  const struct two_paths p = {olddirfd, oldpath, newdirfd, newpath, (unsigned)flags};
  const int held = is_held(call, "link", olddirfd, oldpath, newdirfd, newpath);
  return (int)held_call(held, do_linkat, &p);
}

int link(const char* oldpath, const char* newpath) { return linked("link", AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  return linked("linkat", olddirfd, oldpath, newdirfd, newpath, flags);
}

static int unlinked(const char* call, int dirfd, const char* path, int flags) {
  const struct two_paths p = {dirfd, path, AT_FDCWD, NULL, (unsigned)flags};
  const int held = is_held(call, "unlink", dirfd, path, AT_FDCWD, NULL);
  return (int)held_call(held, do_unlinkat, &p);
}

int unlink(const char* path) { return unlinked("unlink", AT_FDCWD, path, 0); }

int unlinkat(int dirfd, const char* path, int flags) { return unlinked("unlinkat", dirfd, path, flags); }

static int opened(const char* call, int dirfd, const char* path, int flags, mode_t mode) {
  const struct opening o = {dirfd, path, flags, mode};
  const int held = (flags & O_CREAT) && is_held(call, "create", dirfd, path, AT_FDCWD, NULL);
  return (int)held_call(held, do_openat, &o);
}

/* The mode is there only when the flags ask for one. */
#define MODE_OF(flags, last)                                \
  mode_t mode = 0;                                          \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {                  \
    va_list args;                                           \
    va_start(args, last);                                   \
    mode = (mode_t)va_arg(args, int);                       \
    va_end(args);                                           \
  }

int open(const char* path, int flags, ...) {
  MODE_OF(flags, flags);
  return opened("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_OF(flags, flags);
  return opened("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  MODE_OF(flags, flags);
  return opened("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_OF(flags, flags);
  return opened("openat", dirfd, path, flags, mode);
}

/* The checked forms _FORTIFY_SOURCE calls where the flags need no mode. */
int __open_2(const char* path, int flags) { return opened("open", AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return opened("open", AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return opened("openat", dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return opened("openat", dirfd, path, flags, 0); }

int creat(const char* path, mode_t mode) { return opened("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
  return opened("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
