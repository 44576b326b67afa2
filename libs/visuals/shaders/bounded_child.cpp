/*
 * Forks a helper, sets its limits between fork and exec, and drains its standard output until end
 * of file or the deadline. It then reaps the child and turns the exit status into the output or a
 * BoundedFailure. The parent has to close its own write end before reading, or end of file would
 * never arrive.
 */
#include "visuals/shaders/bounded_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fs/write_all.hpp"

namespace tessarin::visuals {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 means nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// readlink doesn't terminate its result, so one byte is held back for the '\0'. If the link can't
// be read, the bare name is returned.
std::filesystem::path sibling_program(std::string_view name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::filesystem::path(name);
  self[n] = '\0';
  return std::filesystem::path(self).parent_path() / name;
}

std::expected<std::string, BoundedFailure> run_bounded(const BoundedRun& run) {
  Fd input{::memfd_create("shader-input", MFD_CLOEXEC)};
  // Writing leaves the offset at the end, and the child's duplicate shares that offset, so it has
  // to be rewound.
  if (input.fd < 0 || !fs::write_all(input.fd, run.input) || ::lseek(input.fd, 0, SEEK_SET) != 0) {
    return std::unexpected(BoundedFailure::StartFailed);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(BoundedFailure::StartFailed);
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};
  Fd null{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  // The path and argv are built before the fork, since allocating in the child isn't
  // async-signal-safe.
  std::string program = run.program.string();
  char* argv[] = {program.data(), nullptr};
  char* envp[] = {nullptr};
  // RLIMIT_CPU counts whole seconds, so this rounds up: 1500 ms becomes 2 s.
  rlim_t cpu_seconds = static_cast<rlim_t>((run.cpu_time.count() + 999) / 1000);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(BoundedFailure::StartFailed);
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the parent may have threads.
    ::dup2(input.fd, 0);
    ::dup2(write_end.fd, 1);
    ::dup2(null.fd >= 0 ? null.fd : write_end.fd, 2);
    ::close_range(3, ~0U, 0);
    struct rlimit memory {static_cast<rlim_t>(run.memory_bytes), static_cast<rlim_t>(run.memory_bytes)};
    // The soft limit sends SIGXCPU, the hard one SIGKILL a second later; both are reported as
    // TimedOut below.
    struct rlimit cpu {cpu_seconds, cpu_seconds + 1};
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_AS, &memory);
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &none);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(write_end.fd);
  // Keeps the destructor from closing a number that may have been reused by then.
  write_end.fd = -1;

  std::string output;
  const rt::Instant deadline = run.clock.get().now() + run.wall_time;
  bool timed_out = false;
  char buffer[4096];
  while (true) {
    // Worked out again on each turn, so interrupted or empty polls don't extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - run.clock.get().now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd waiting{read_end.fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the cap is still read but dropped, so the child doesn't block on a full pipe.
    // The size is tested before appending, so the result can pass the cap by less than one buffer.
    if (output.size() < run.output_cap) output.append(buffer, static_cast<std::size_t>(n));
  }
  // Killed before waitpid, which would otherwise wait for the child to end by itself.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::unexpected(BoundedFailure::TimedOut);
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    return std::unexpected(BoundedFailure::TimedOut);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // 127 is what the child exits with when execve fails.
    return std::unexpected(WIFEXITED(status) && WEXITSTATUS(status) == 127 ? BoundedFailure::StartFailed
                                                                          : BoundedFailure::Crashed);
  }
  return output;
}

}  // namespace tessarin::visuals
