/*
 * Ties a process group's life to one object through `kill_target_`: while it is set, the
 * destructor SIGKILLs the group. Moving the object or starting a shutdown takes the target out, so
 * the duty to kill has one holder. Shutdown snapshots the descendants first, then stops the group,
 * the leader and the listed processes in that order.
 */
#include "harness/process/owned_child.hpp"

#include <signal.h>

#include <cstdio>
#include <exception>

namespace tessarin::harness::process {

using namespace std::chrono_literals;

OwnedChild::OwnedChild(Child child, const rt::Clock& clock, env::Environment env)
    : child_(std::move(child)), clock_(&clock), env_(std::move(env)) {
  auto pid = child_.pid();
  if (!pid) {
    std::fputs("newly spawned child\n", stderr);
    std::terminate();
  }
  kill_target_ = SignalTarget{-*pid, start_ticks(*pid)};
}

// A moved-from optional still holds a value, so the target is exchanged for nullopt; otherwise the
// source's destructor would kill the group its new owner is using.
OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : child_(std::move(other.child_)),
      clock_(other.clock_),
      env_(std::move(other.env_)),
      kill_target_(std::exchange(other.kill_target_, std::nullopt)) {}

OwnedChild::~OwnedChild() {
  if (auto target = std::exchange(kill_target_, std::nullopt)) send_signal(*target, SIGKILL);
}

boost::asio::awaitable<std::vector<ProcessIdentity>> OwnedChild::descendants() const {
  if (auto pid = child_.pid()) co_return co_await descendant_pids(*pid, env_);
  co_return std::vector<ProcessIdentity>{};
}

std::optional<pid_t> OwnedChild::kill_target() const noexcept {
  if (!kill_target_) return std::nullopt;
  return kill_target_->target;
}

boost::asio::awaitable<void> OwnedChild::shutdown(std::vector<ProcessIdentity> known_descendants,
                                                  rt::Duration grace) {
  // The tree can only be read while the leader runs: its children are
  // re-parented once it exits.
  if (kill_target_ && child_.pid()) merge_identities(known_descendants, co_await descendants());
  if (auto target = std::exchange(kill_target_, std::nullopt)) {
    send_signal(*target, SIGTERM);
    auto deadline = clock_->now() + grace;
    for (;;) {
      // Reap a dead leader so it does not keep the group alive.
      (void)child_.try_wait();
      // Signal 0 delivers nothing; it fails once the group has no members or the leader's pid
      // belongs to another process.
      if (!send_signal(*target, 0)) break;
      if (clock_->now() >= deadline) {
        send_signal(*target, SIGKILL);
        break;
      }
      co_await rt::sleep(*clock_, 10ms);
    }
  }
  // Also reaps a leader that the loop killed at its deadline without waiting for it.
  co_await terminate_child(child_, *clock_, grace);
  co_await terminate_pids(*clock_, grace, std::move(known_descendants));
}

}  // namespace tessarin::harness::process
