// The text of a child's raw wait status, as error messages show it.
//
// A pure function; safe for concurrent use.
#pragma once

#include <optional>
#include <string>

namespace tessarin::harness::process {

// "exit code {}", "killed by signal {}", "unknown exit" (stopped), or
// "still running" when there is no status yet.
std::string exit_status_text(std::optional<int> raw_status);

}  // namespace tessarin::harness::process
