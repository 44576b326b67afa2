// How the engine stops a git before its end: the way git cleans up after
// itself. git removes the lock files it took (a fetch's remote-tracking
// refs, `packed-refs.lock`) on SIGTERM, SIGINT and SIGHUP, never on
// SIGKILL; and it leaves one that a signal finds while the open() that
// makes it is still under way. So every git that dies with the engine runs
// as the child of `tessarin-git-guard`, installed beside the engine's own
// program (apps/git-guard): a stop is one SIGTERM to the guard, whether the
// call was dropped, git ran out of time or past its output cap, or the
// engine stops or dies (the guard's death signal is SIGTERM). The guard
// freezes git's group, notes the locks it holds open for writing in the git
// folders it was given for this git, gives it SIGTERM, SIGKILL only once
// `git_stop_grace` has passed, and removes the noted locks git left (never
// a file of the work tree, whatever its name). Nothing of the engine waits for a dropped git, and no
// task of its own outlives the call: the guard ends within its grace, after
// the engine if need be.
//
// Where no guard is installed, git's group gets SIGTERM itself, and SIGKILL
// after the grace where the call still waits.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::engine::git {

// How long a git asked to stop has before its group gets SIGKILL.
inline constexpr rt::Duration git_stop_grace = std::chrono::seconds(5);

// The guard beside the running program (for a test program, the one built
// beside it); none where it is not there. Looked for once.
const std::optional<std::filesystem::path>& git_guard_program();

// `command`, a git ready to start (program "git", its arguments set), made
// to start as the guard's child: the guard is the program, given the grace,
// the git folders whose locks are git's (`lock_folders`: the git folder,
// the common folder and the engine's own copies this git writes in, each
// resolved to a path with no link; git leaves no lock the guard removes
// elsewhere) and the git the command would have started, and the guard's
// death signal is SIGTERM. Without a guard, git itself gets SIGTERM at the
// engine's death. Fails as a start fails when no git is found.
Result<void> start_under_guard(harness::process::Command& command,
                               const std::vector<std::filesystem::path>& lock_folders = {});

// Where a started git's stop goes: the guard, or git's group.
struct GitStop {
  harness::process::SignalTarget ask;
  harness::process::SignalTarget group;
};
std::optional<GitStop> git_stop_of(const harness::process::Child& child);

// Asks the git to stop, at once: for a call's frame being destroyed.
void ask_to_stop(const GitStop& stop);

// Asks `child` to stop and waits for its end, on `clock`: SIGKILL to its
// group where it has not ended once the grace (and the guard's freeze)
// has passed.
rt::Awaitable<void> stop_git(harness::process::Child& child, GitStop stop, const rt::Clock& clock);

// Sends the stop when dropped, unless disarmed by resetting `stop`.
struct StopOnDrop {
  std::optional<GitStop> stop;
  StopOnDrop() = default;
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() {
    if (stop) ask_to_stop(*stop);
  }
};

}  // namespace tessarin::engine::git
