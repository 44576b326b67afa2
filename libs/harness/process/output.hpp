// Reading a child's pipe to its end on the runtime.
//
// The coroutine owns the descriptor it is given and runs on the calling
// coroutine's executor.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/fs/unique_fd.hpp"

namespace tessarin::harness::process {

// Every byte up to the end of the stream, keeping at most `cap` of them (the
// rest is read and dropped so the writer never blocks). A read error ends the
// read with what arrived so far.
boost::asio::awaitable<std::string> read_to_end(
    fs::UniqueFd pipe, std::size_t cap = std::numeric_limits<std::size_t>::max());

}  // namespace tessarin::harness::process
