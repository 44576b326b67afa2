// Reading a child's pipe to its end on the runtime, and a piped child's
// whole run: both outputs and its exit status.
//
// The coroutine owns the descriptor it is given and runs on the calling
// coroutine's executor.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "harness/process/child.hpp"

#include "base/fs/unique_fd.hpp"

namespace tessarin::harness::process {

// Every byte up to the end of the stream, keeping at most `cap` of them (the
// rest is read and dropped so the writer never blocks). A read error ends the
// read with what arrived so far.
boost::asio::awaitable<std::string> read_to_end(
    fs::UniqueFd pipe, std::size_t cap = std::numeric_limits<std::size_t>::max());

struct ChildRun {
  int status = 0;  // the raw wait status
  std::string out;
  std::string err;
};

// Reads the child's piped standard output and error to their ends (both at
// once, so neither pipe fills) and waits for its exit.
boost::asio::awaitable<Result<ChildRun>> collect_run(Child child);

}  // namespace tessarin::harness::process
