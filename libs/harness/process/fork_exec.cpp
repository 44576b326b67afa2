#include "harness/process/fork_exec.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>

#include "base/fs/descriptors.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/runtime/threads.hpp"

namespace tessarin::harness::process {

namespace {

// What a child that could not exec tells its parent: the step and errno.
struct ChildFailure {
  int step;
  int error;
};

enum Step : int { step_group, step_death_signal, step_stdio, step_cwd, step_fds, step_exec };

[[noreturn]] void fail_in_child(int report_fd, int step) {
  const ChildFailure failure{step, errno};
  // The parent reads the whole record or nothing: a pipe writes this
  // little at once.
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the vforked child, in the engine's memory: system calls only,
// nothing written outside this frame, then the exec.
[[noreturn]] void run_child(const ExecPlan& plan, pid_t parent, int report_fd) {
  // Default dispositions for every signal, whatever the engine handles or
  // ignores; the mask is emptied last, once nothing of the engine's
  // handlers can run here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);

  if (plan.grouping == Grouping::new_group && ::setpgid(0, 0) != 0) fail_in_child(report_fd, step_group);
  if (plan.grouping == Grouping::new_session && ::setsid() < 0) fail_in_child(report_fd, step_group);

  if (plan.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) fail_in_child(report_fd, step_death_signal);
    // The engine may have died before the signal was asked for: the child
    // then has another parent already and goes at once.
    if (::getppid() != parent) ::_exit(127);
  }

  for (int fd = 0; fd < 3; ++fd) {
    const int from = plan.stdio[static_cast<std::size_t>(fd)];
    if (from < 0) continue;
    if (from == fd) {
      // Already in place: only the close-on-exec flag has to go.
      if (::fcntl(fd, F_SETFD, 0) != 0) fail_in_child(report_fd, step_stdio);
    } else if (::dup2(from, fd) < 0) {
      fail_in_child(report_fd, step_stdio);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(report_fd, step_cwd);

  // A child gets its three standard streams and nothing else of the engine:
  // a socket opened on another thread may not be marked close-on-exec yet,
  // and a child holding it keeps its port after the engine is gone. The
  // report pipe closes itself on exec.
  if (!fs::close_descriptors_from_3(report_fd)) fail_in_child(report_fd, step_fds);

  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(report_fd, step_exec);
}

const char* step_text(int step) {
  switch (step) {
    case step_group: return "cannot make its process group";
    case step_death_signal: return "cannot set its parent-death signal";
    case step_stdio: return "cannot set up its standard streams";
    case step_cwd: return "cannot enter its working folder";
    case step_fds: return "cannot close the engine's descriptors";
    default: return nullptr;
  }
}

Result<pid_t> fork_here(const ExecPlan& plan) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(Error::last_os().context("cannot create a pipe"));
  fs::UniqueFd report_read(fds[0]), report_write(fds[1]);
  // Above the standard streams, so that setting those up cannot clobber it.
  if (report_write.get() < 3) {
    fs::UniqueFd moved(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return fail(Error::last_os().context("cannot create a pipe"));
    report_write = std::move(moved);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid < 0) return fail(Error::last_os());
  if (pid == 0) run_child(plan, parent, report_write.get());
  report_write.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the exec closed the pipe

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof failure)) return fail("the child ended before it could start");
  auto error = Error::os(failure.error);
  if (const char* step = step_text(failure.step)) return fail(error.context(step));
  return fail(std::move(error));
}

// The thread every child is made from. It lives as long as the process
// (its group is never stopped and its state never freed), and keeps every
// signal blocked so that the engine's signals go to its other threads and
// none can arrive in a child before its handlers are reset.
class Spawner {
public:
  Spawner() { started_ = threads_.start("spawner", [this](std::stop_token) { serve(); }); }

  Result<pid_t> run(const ExecPlan& plan) {
    if (!started_) return fail(started_.error().context("cannot start the spawner thread"));
    Job job{&plan, {}};
    auto answer = job.answer.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    wake_.notify_one();
    return answer.get();
  }

private:
  struct Job {
    const ExecPlan* plan;
    std::promise<Result<pid_t>> answer;
  };

  [[noreturn]] void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      job->answer.set_value(fork_here(*job->plan));
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
  // Last, so that the thread starts once the queue it serves exists.
  rt::ThreadGroup threads_;
  Result<void> started_;
};

Spawner& spawner() {
  // Never destroyed: its thread waits on it until the process ends.
  static Spawner* const instance = new Spawner();
  return *instance;
}

}  // namespace

Result<pid_t> fork_exec(const ExecPlan& plan) { return spawner().run(plan); }

}  // namespace tessarin::harness::process
