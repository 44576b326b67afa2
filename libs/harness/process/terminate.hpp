// Stopping children and process trees: SIGTERM, a grace period, SIGKILL,
// without ever signalling a process that has replaced a dead one under the
// same pid.
//
// The coroutines run on the caller's executor and need exclusive access to
// the child they are given; timing goes through the given clock, which must
// outlive them. Nothing
// here reports an error: a failing kill means the target is already gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/process/child.hpp"
#include "base/runtime/clock.hpp"
#include "harness/process/process_table.hpp"

namespace tessarin::harness::process {

// A signal target (negative: a process group; positive: one process) with
// the start ticks of the process whose pid it names, taken while that
// process was known to be ours.
struct SignalTarget {
  pid_t target = 0;
  std::optional<std::uint64_t> start_ticks;
};

// The plain target of a child: absent once reaped, the negated pid when the
// child leads its own group, else the pid.
std::optional<pid_t> kill_target(const Child& child);

// `kill_target` with the child's start ticks, for signals sent later (after
// the child may have been reaped and its pid reused).
std::optional<SignalTarget> guarded_kill_target(const Child& child);

// Sends `signo` unless the process named by the target's pid has been
// replaced by another one (different start ticks). A group whose leader is
// gone is still signalled: its id cannot be reused while members remain.
// False when nothing was signalled.
bool send_signal(const SignalTarget& target, int signo);

// SIGKILLs the target (a child's whole group) as it goes, unless disarmed
// by resetting `target`: a run that is cut short or dropped leaves nothing
// of its child running.
struct GroupKillOnDrop {
  std::optional<SignalTarget> target;
  GroupKillOnDrop() = default;
  GroupKillOnDrop(const GroupKillOnDrop&) = delete;
  GroupKillOnDrop& operator=(const GroupKillOnDrop&) = delete;
  ~GroupKillOnDrop();
};

// Stops every listed process that is still the same process: SIGTERM, then
// SIGKILL to whatever is alive when `grace` has passed (polling every 20 ms).
boost::asio::awaitable<void> terminate_pids(const rt::Clock& clock, rt::Duration grace,
                                            std::vector<ProcessIdentity> processes);

// The graceful stop of one child: SIGTERM to its target, wait up to `grace`
// for the exit, then SIGKILL; the group's leftovers are killed either way.
boost::asio::awaitable<void> terminate_child(Child& child, const rt::Clock& clock, rt::Duration grace);

// `terminate_child` followed by `terminate_pids` over the child's current
// descendants (`descendant_pids` in `env`) merged into `known_descendants`.
boost::asio::awaitable<void> terminate_with_descendants(Child& child, const rt::Clock& clock, const env::Environment& env,
                                                        std::vector<ProcessIdentity> known_descendants,
                                                        rt::Duration grace);

// Waits `before_term`, sends SIGTERM, waits `before_kill`, sends SIGKILL.
// Both signals are skipped when the target's process has been replaced
// meanwhile.
boost::asio::awaitable<void> kill_escalation(SignalTarget target, const rt::Clock& clock, rt::Duration before_term,
                                             rt::Duration before_kill);

}  // namespace tessarin::harness::process
