/*
 * Sends signals only after comparing start ticks where these are known, then builds the graceful
 * stops on top: SIGTERM, a wait, SIGKILL. Single processes are signalled through a pidfd where the
 * kernel offers one, groups by their negated id. While a child is unreaped its pid cannot be
 * reused, so `terminate_child` signals its group directly; once it may have been reaped, signals
 * go through the guarded `send_signal`. Descendants are listed before the child is stopped and
 * dealt with after it.
 */
#include "harness/process/terminate.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>


#include "base/fs/unique_fd.hpp"
#include "base/runtime/errors.hpp"

namespace tessarin::harness::process {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Signals one process through a pidfd opened before the identity check, so
// the process checked is the process signalled.
bool signal_identity(pid_t pid, std::optional<std::uint64_t> ticks, int signo) {
  fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    if (errno == ESRCH) return false;
    // No pidfd support: check, then signal by pid.
    if (!is_same_process(pid, ticks)) return false;
    return ::kill(pid, signo) == 0;
  }
  // Unreadable ticks differ from known ones, so a vanished process counts as gone.
  if (ticks && start_ticks(pid) != ticks) return false;
  // The pidfd stays bound to the process it was opened for, so if that ends after the check the
  // call fails instead of reaching a successor.
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signo, nullptr, 0) == 0;
}

// True only when another start time is actually read. A leader that has gone leaves nothing to
// read and is not a replacement, so the rest of its group can still be signalled.
bool leader_replaced(const SignalTarget& target) {
  if (!target.start_ticks) return false;
  pid_t pid = target.target < 0 ? -target.target : target.target;
  auto now = start_ticks(pid);
  return now && now != target.start_ticks;
}

struct Target {
  SignalTarget signal;
  bool group = false;
};

bool alive(const Target& t) {
  if (t.group) return !leader_replaced(t.signal) && ::kill(t.signal.target, 0) == 0;
  return is_same_process(t.signal.target, t.signal.start_ticks);
}

void send(const Target& t, int signo) {
  if (t.group) send_signal(t.signal, signo);
  else signal_identity(t.signal.target, t.signal.start_ticks, signo);
}

}  // namespace

std::optional<pid_t> kill_target(const Child& child) {
  auto pid = child.pid();
  if (!pid) return std::nullopt;
  // For pid 500 this gives -500 if it leads its group, else 500. A failed getpgid returns -1,
  // which also selects the single pid.
  return ::getpgid(*pid) == *pid ? -*pid : *pid;
}

std::optional<SignalTarget> guarded_kill_target(const Child& child) {
  auto target = kill_target(child);
  if (!target) return std::nullopt;
  return SignalTarget{*target, start_ticks(*child.pid())};
}

GroupKillOnDrop::~GroupKillOnDrop() {
  if (target) send_signal(*target, SIGKILL);
}

bool send_signal(const SignalTarget& target, int signo) {
  if (target.target > 0) return signal_identity(target.target, target.start_ticks, signo);
  if (leader_replaced(target)) return false;
  return ::kill(target.target, signo) == 0;
}

asio::awaitable<void> terminate_pids(const rt::Clock& clock, rt::Duration grace,
                                     std::vector<ProcessIdentity> processes) {
  std::vector<Target> targets;
  for (const auto& id : processes) {
    if (!is_same_process(id.pid, id.start_ticks)) continue;
    // A listed process that leads a group is stopped with the whole group, including members not
    // in the list. Any other is signalled alone, since its group may hold unrelated processes.
    if (::getpgid(id.pid) == id.pid) targets.push_back({{-id.pid, id.start_ticks}, true});
    else targets.push_back({{id.pid, id.start_ticks}, false});
  }
  // With nothing left to stop, the caller does not wait out the grace period.
  if (targets.empty()) co_return;
  for (const auto& t : targets)
    if (alive(t)) send(t, SIGTERM);
  auto deadline = clock.now() + grace;
  for (;;) {
    bool any_alive = false;
    for (const auto& t : targets) {
      if (alive(t)) {
        any_alive = true;
        break;
      }
    }
    if (!any_alive || clock.now() >= deadline) break;
    co_await rt::sleep(clock, 20ms);
  }
  for (const auto& t : targets)
    if (alive(t)) send(t, SIGKILL);
}

asio::awaitable<void> terminate_child(Child& child, const rt::Clock& clock, rt::Duration grace) {
  // Taken before `try_wait`, because a reaped child no longer yields a target and its group's
  // leftovers could not be reached.
  auto target = guarded_kill_target(child);
  bool group = target && target->target < 0;
  if (auto exited = child.try_wait(); exited && *exited) {
    // The leader is gone; whatever is left of its group dies at once.
    if (group) send_signal(*target, SIGKILL);
    co_return;
  }
  if (!target) {
    (void)child.kill();
    (void)co_await child.wait();
    co_return;
  }
  // The leader is not reaped yet, so its pid and group id are still ours.
  if (group) ::kill(target->target, SIGTERM);
  else (void)child.signal(SIGTERM);
  auto outcome = co_await rt::with_timeout(clock, grace, child.wait());
  // An error of the wait itself counts as an exit, like a timely one.
  if (outcome || !rt::is_timeout(outcome.error())) {
    // The leader may be reaped by now, so its old pid is checked for a replacement before the
    // group is killed.
    if (group) send_signal(*target, SIGKILL);
    co_return;
  }
  // Still unreaped after the timeout, so the group id cannot have passed to others; the wait below
  // then reaps the leader.
  if (group) ::kill(target->target, SIGKILL);
  (void)child.kill();
  (void)co_await child.wait();
}

asio::awaitable<void> terminate_with_descendants(Child& child, const rt::Clock& clock, const env::Environment& env,
                                                 std::vector<ProcessIdentity> known_descendants,
                                                 rt::Duration grace) {
  // Must come before the child is stopped: its children get a new parent when it exits, and a walk
  // from its pid would no longer find them.
  if (auto pid = child.pid()) merge_identities(known_descendants, co_await descendant_pids(*pid, env));
  co_await terminate_child(child, clock, grace);
  co_await terminate_pids(clock, grace, std::move(known_descendants));
}

// The waits add up: with 5 s before SIGTERM and 2 s before SIGKILL, the kill comes 7 s after the
// start. Each signal repeats the identity check, as the target may have ended during either sleep.
asio::awaitable<void> kill_escalation(SignalTarget target, const rt::Clock& clock, rt::Duration before_term,
                                      rt::Duration before_kill) {
  co_await rt::sleep(clock, before_term);
  send_signal(target, SIGTERM);
  co_await rt::sleep(clock, before_kill);
  send_signal(target, SIGKILL);
}

}  // namespace tessarin::harness::process
