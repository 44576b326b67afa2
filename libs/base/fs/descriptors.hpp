// The close-on-exec rule for the engine's descriptors. Every descriptor the
// engine opens is close-on-exec; what is made without the flag (Asio opens
// its sockets and accepts connections without it) is marked at once, and
// every child the engine starts is cut off from the rest before its exec,
// since another thread may fork between an open and its marking.
#pragma once

#include "base/error.hpp"

namespace tessarin::fs {

// Sets FD_CLOEXEC on `fd`.
Result<void> set_close_on_exec(int fd);

// In a forked child before its exec: closes every descriptor from 3 up but
// `keep` (-1 for none). Async-signal-safe; false when the system refused.
bool close_descriptors_from_3(int keep = -1) noexcept;

// On a thread started for one piece of work and ended with it: gives the
// thread a table of descriptors of its own holding 0 to 2 and `keep`, so that
// its opens and closes stop taking the lock every thread of the process
// shares (threads opening a file each a few microseconds wait on it more
// than they read). The thread no longer sees descriptors other threads open
// afterwards, nor they its own; so never on a thread that goes on to other
// work (the caller's, a pool's, the runtime's). False when the system refused:
// the thread then shares the process's table as before.
bool own_descriptor_table(int keep) noexcept;

}  // namespace tessarin::fs
