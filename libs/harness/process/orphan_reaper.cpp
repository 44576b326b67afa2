/*
 * One thread holds a private list of orphans and sleeps in poll on their pidfds and on an eventfd.
 * Callers never touch that list: they append to a mutex-guarded inbox and write the eventfd. Each
 * round the thread empties the inbox, reaps whoever has ended, and polls for the rest.
 */
#include "harness/process/orphan_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/runtime/threads.hpp"

namespace tessarin::harness::process {

namespace {

constexpr int look_interval_ms = 100;

struct Orphan {
  pid_t pid;
  fs::UniqueFd pidfd;
  std::move_only_function<void()> then;
};

// Whether `pid` has ended and was reaped (or is no child of ours any more).
bool reaped(pid_t pid) {
  // With WNOHANG a result of 0 means still running. An error such as ECHILD counts as reaped, so
  // the entry is dropped instead of being watched forever.
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

class OrphanReaper {
public:
  OrphanReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_) started_ = threads_.start("orphan-reaper", [this](std::stop_token stop) { serve(stop); });
  }

  bool adopt(pid_t pid, fs::UniqueFd pidfd, std::move_only_function<void()> then) {
    if (!started_) return false;
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(Orphan{pid, std::move(pidfd), std::move(then)});
    }
    wake();
    return true;
  }

private:
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void serve(const std::stop_token& stop) {
    // Without pidfd-less orphans the poll has no timeout, so a stop request must write the eventfd
    // to end it.
    std::stop_callback on_stop(stop, [this] { wake(); });
    std::vector<Orphan> orphans;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mu_);
        for (auto& o : incoming_) orphans.push_back(std::move(o));
        incoming_.clear();
      }
      // The mutex is free here, so a `then` that hands over another child does not deadlock.
      std::erase_if(orphans, [](Orphan& o) {
        if (!reaped(o.pid)) return false;
        if (o.then) o.then();
        return true;
      });
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      bool without_pidfd = false;
      for (const auto& o : orphans) {
        if (o.pidfd) fds.push_back(pollfd{o.pidfd.get(), POLLIN, 0});
        else without_pidfd = true;
      }
      (void)::poll(fds.data(), fds.size(), without_pidfd ? look_interval_ms : -1);
      // Reading resets the counter, else every later poll would return at once. A child adopted
      // after the inbox was emptied leaves the counter set, so the next poll cannot miss it.
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    // Stopped: whoever is left goes to init when the process ends.
  }

  fs::UniqueFd wake_;
  std::mutex mu_;
  std::vector<Orphan> incoming_;
  rt::ThreadGroup threads_;
  Result<void> started_ = fail("no wake descriptor");
};

OrphanReaper& reaper() {
  // Never destroyed: its thread serves until the process ends, as children
  // may outlive every other owner in it.
  static OrphanReaper* const instance = new OrphanReaper();
  return *instance;
}

}  // namespace

bool reap_when_ended(pid_t pid, fs::UniqueFd pidfd, std::move_only_function<void()> then) {
  return reaper().adopt(pid, std::move(pidfd), std::move(then));
}

}  // namespace tessarin::harness::process
