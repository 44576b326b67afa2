// A process's start time, in clock ticks since boot, from /proc/<pid>/stat:
// with the pid it tells whether the process an owner record names still runs.
//
// Pure parsing plus one file read; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarin::selection_owner {

// The starttime field of a stat line. The command name sits between the
// first "(" and the last ")" and may hold parentheses and spaces itself.
std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text);

std::optional<std::uint64_t> read_start_ticks(pid_t pid);

}  // namespace tessarin::selection_owner
