// An agent child that leads its own process group and is owned by exactly
// one task. Dropping it SIGKILLs the group at once; `shutdown` stops the
// group gracefully and then hunts down descendants that left the group.
//
// Not copyable; methods need exclusive access. `shutdown` runs on the
// calling coroutine's executor.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/process/child.hpp"
#include "harness/process/process_table.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::harness::process {

class OwnedChild {
public:
  // Takes a child that was just started as the leader of a new process
  // group. A child without a pid is a programming error and aborts.
  // `clock` times the grace periods and must outlive this value; `env` is
  // what the child started from, where the process table is read with "ps".
  OwnedChild(Child child, const rt::Clock& clock, env::Environment env);
  OwnedChild(OwnedChild&& other) noexcept;
  OwnedChild& operator=(OwnedChild&&) = delete;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild();

  Child& child() noexcept { return child_; }
  // The group target, until the first shutdown or the drop takes it.
  std::optional<pid_t> kill_target() const noexcept;
  // The child's descendants now (none once it has no pid); read while it
  // runs, as its children are re-parented once it exits.
  boost::asio::awaitable<std::vector<ProcessIdentity>> descendants() const;

  // Stops the group (SIGTERM, at most `grace`, SIGKILL), then the child,
  // then every known or newly found descendant. Callers without a snapshot
  // of descendants pass an empty list.
  boost::asio::awaitable<void> shutdown(std::vector<ProcessIdentity> known_descendants, rt::Duration grace);

private:
  Child child_;
  const rt::Clock* clock_;
  env::Environment env_;
  std::optional<SignalTarget> kill_target_;
};

}  // namespace tessarin::harness::process
