// The process table as the harness reads it: rows of pid, parent pid and
// start time from /proc (or the "ps" command where /proc yields nothing), the
// descendants of a process, and identities that survive pid reuse.
//
// The parsing and tree functions are pure. `read_proc_table`, `start_ticks`
// and `is_same_process` touch the file system and block briefly; the
// asynchronous `descendant_pids` runs its scan off the runtime's workers,
// and "ps" in the environment its caller hands it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env/environment.hpp"

namespace tessarin::harness::process {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  // Clock ticks since boot at which the process started (field 22 of stat).
  std::optional<std::uint64_t> start_ticks;
};

// A process to be signalled later: with start ticks it matches only the very
// process that had them, never a newer one that reuses the pid.
struct ProcessIdentity {
  std::optional<std::uint64_t> start_ticks;
  pid_t pid = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Parses the text of /proc/<pid>/stat; absent when it lacks the parent pid or
// the start ticks. The command name may hold spaces and parentheses.
std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view stat_text);

// Every process under `proc_root` whose stat parses (blocking).
std::vector<ProcessEntry> read_proc_table(const std::filesystem::path& proc_root = "/proc");

// Rows of `ps -A -o pid=,ppid=` output, without start ticks; lines that do
// not hold two numbers are skipped.
std::vector<ProcessEntry> parse_ps_output(std::string_view output);

// Every descendant of `root` in `table`, depth first in table order; never
// the root itself, nor pids 0 and 1.
std::vector<ProcessIdentity> descendants_in(const std::vector<ProcessEntry>& table, pid_t root);

// The descendants of a running process (asynchronous; never fails, empty when
// no process table can be read). "ps", where /proc yields nothing, starts
// from `env`.
boost::asio::awaitable<std::vector<ProcessIdentity>> descendant_pids(pid_t pid, const env::Environment& env);

// The start ticks of a live process, absent when its stat cannot be read.
std::optional<std::uint64_t> start_ticks(pid_t pid);

// How long a process that started at `start_ticks` has run, from the text
// of /proc/uptime (seconds since boot, the first of its two numbers) and
// the ticks a second stat counts in. Both count from the boot on the same
// clock, which runs through a suspend and which no setting of the wall clock
// moves. Absent for text that does not read or a start after the uptime.
std::optional<std::chrono::milliseconds> age_at_uptime(std::uint64_t start_ticks, long ticks_per_second,
                                                       std::string_view uptime_text);

// The same for now, from /proc/uptime (blocking briefly); absent when it
// cannot be read.
std::optional<std::chrono::milliseconds> process_age(std::uint64_t start_ticks);

// With start ticks: whether the process with that pid started at exactly
// that tick. Without: whether signal 0 reaches the pid.
bool is_same_process(pid_t pid, std::optional<std::uint64_t> ticks);

// Adds each identity of `more` not yet in `list`, keeping order.
void merge_identities(std::vector<ProcessIdentity>& list, const std::vector<ProcessIdentity>& more);

}  // namespace tessarin::harness::process
