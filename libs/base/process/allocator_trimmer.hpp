// The allocator trimmer: a background thread named "malloc-trim" that hands
// free heap memory back to the operating system once a minute.
//
// Process-wide: start it once, at engine start after logging is set up. The
// thread is detached, shares nothing with the rest of the program (the
// allocator takes its own locks) and ends with the process; there is no way
// to stop it.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.hpp"

namespace tessarin::process {

// Starts the thread; the first trim comes one interval after the start.
// Until a trim, each thread's heap keeps up to 8 MiB free rather than
// giving it back at every large free. If
// the thread cannot be started, logs a warning and carries on without it.
void start_allocator_trimmer();

// Hands free heap memory back to the operating system now; whether any was
// given back. Safe from any thread. Under the address sanitizer it does
// nothing: the heap is the sanitizer's, and glibc's trim would only set up,
// racing when several threads call it first, arenas that nothing uses.
bool trim_allocator();

namespace detail {

// The same thread with another interval; the start failure is returned
// instead of logged. For tests.
Result<void> start_allocator_trimmer(std::chrono::milliseconds interval);

// How many trims the trimmer threads of this process have completed.
std::uint64_t allocator_trims_completed();

}  // namespace detail
}  // namespace tessarin::process
