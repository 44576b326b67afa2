// A process's resident memory as the kernel reports it in
// /proc/<pid>/status: its size now (VmRSS) and its peak so far (VmHWM), in
// MiB. 0 when the process or the line is gone.
//
// Header-only and free of any test framework (the benchmarks use it too);
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace tessarin::test {

// The value of one "Name:   N kB" line of the status file, in MiB.
inline double process_status_mib(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
      return std::stod(line.substr(name.size() + 1)) / 1024.0;
  return 0;
}

inline double resident_mib(pid_t pid) { return process_status_mib(pid, "VmRSS"); }
inline double peak_resident_mib(pid_t pid) { return process_status_mib(pid, "VmHWM"); }

}  // namespace tessarin::test
