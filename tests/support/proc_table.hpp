// Other processes as /proc shows them, read so that a process ending in the
// middle is no failure: its files give ESRCH or ENOENT between the listing
// and the read (likely while tests run side by side), and it then counts as
// gone. Everything goes through the project's file reader and the
// error-code forms of the listing, none of which throws.
//
// Header-only; blocking.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs/read_file.hpp"

namespace tessarin::test {

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  std::string name;  // the command name, without its parentheses
  char state = 0;    // 'R', 'S', 'Z', ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  // When it started, in clock ticks after boot: with the pid, the process
  // itself rather than a later one given the same pid. 0 where unread.
  unsigned long long start_ticks = 0;
};

// A file of /proc/<pid> ("stat", "environ", ...); none once the process is
// gone or the file cannot be read.
inline std::optional<std::string> proc_file(pid_t pid, std::string_view name) {
  auto text = fs::read_file(std::filesystem::path("/proc") / std::to_string(pid) / name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// None once the process is gone (a zombie is still there, in state 'Z').
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  const auto text = proc_file(pid, "stat");
  if (!text) return std::nullopt;
  // The name may hold spaces and parentheses: it ends at the last ')'.
  const auto open = text->find('('), close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat{.name = text->substr(open + 1, close - open - 1)};
  const char* at = text->c_str() + close + 1;
  long ppid = 0, pgrp = 0;
  // The 22nd field; those between are skipped.
  const int read = std::sscanf(at, " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                               &stat.state, &ppid, &pgrp, &stat.start_ticks);
  if (read < 3) return std::nullopt;
  stat.ppid = static_cast<pid_t>(ppid);
  stat.pgrp = static_cast<pid_t>(pgrp);
  return stat;
}

// The ids /proc lists now; a process may end right after.
inline std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

}  // namespace tessarin::test
