/*
 * Reads a raw wait status by its low seven bits: 0 means a normal exit, 0x7F a stop, another value
 * the signal.
 */
#include "harness/process/exit_status.hpp"

#include <fmt/format.h>

namespace tessarin::harness::process {

std::string exit_status_text(std::optional<int> raw_status) {
  if (!raw_status) return "still running";
  // The mask drops the core-dump bit: 139 gives signal 11, while 256 gives exit code 1.
  int low = *raw_status & 0x7F;
  if (low == 0) return fmt::format("exit code {}", (*raw_status >> 8) & 0xFF);
  if (low == 0x7F) return "unknown exit";
  return fmt::format("killed by signal {}", low);
}

}  // namespace tessarin::harness::process
