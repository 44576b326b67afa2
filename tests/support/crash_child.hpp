// The side of a crash test's helper program that the test reads: each
// report is one line on standard output, flushed at once so that a kill
// right after it loses nothing the test was told; a failure is said on
// standard error and ends the child with status 2, which the test takes as
// a failed run (support/child_process.hpp is the test's side).
//
// Header-only and free of any test framework. Safe from any thread: the C
// streams lock themselves, and a report is written as one call.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tessarin::test::crash_child {

// "<child>: <what>" on standard error; the exit status to return.
inline int fail(std::string_view child, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(child.size()), child.data(), what.c_str());
  return 2;
}

// `line` and its newline, flushed.
inline void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace tessarin::test::crash_child
