// The tasks behind one terminal: the reader of the pseudo-terminal, the
// writer that drains the input queue without blocking, the wait for the
// shell's exit, and the output task that batches what was read (12 ms from
// the read of a batch's first bytes), lets the status scanner see it and
// turns it into numbered events, ending with the exit event once output
// ended and the shell exited.
//
// Each task is spawned once by `Terminals` and owned by its terminal; the
// output task holds only weak references and ends quietly when the terminal
// is gone.
#pragma once

#include <memory>
#include <string>

#include "base/fs/unique_fd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/process/child.hpp"
#include "engine/terminals/terminal.hpp"

namespace tessarin::engine::terminals {

class Terminals;

// Bytes of output and when they were read.
struct OutputChunk {
  rt::Instant read_at;
  std::string bytes;
};

// Reads up to 8192 bytes at a time into `chunks` until end of output (no
// process holds the subordinate side any more), a read error, or the
// receiver is gone.
rt::Awaitable<void> read_output(rt::Executor ex, fs::UniqueFd master, rt::Sender<OutputChunk> chunks,
                                const rt::Clock& clock);
// Writes the queued input in order as the terminal accepts it.
rt::Awaitable<void> drain_input(rt::Executor ex, fs::UniqueFd master, std::shared_ptr<InputQueue> queue);
// Sends the shell's exit code (1 for an end by a signal, -1 when the wait
// failed).
rt::Awaitable<void> wait_exit(harness::process::Child shell, rt::Sender<int> exit);
rt::Awaitable<void> wait_terminal(std::weak_ptr<Terminal> terminal, std::weak_ptr<Terminals> table,
                                  rt::Receiver<OutputChunk> chunks, rt::Receiver<int> exit, const rt::Clock& clock);
// One batch: scanned, answered, numbered and pushed; false once the
// terminal is gone.
bool process_output(const std::weak_ptr<Terminal>& terminal, const std::weak_ptr<Terminals>& table,
                    std::string batch, const rt::Clock& clock);
// Every 60 s: removes the long-exited terminals, until the table is gone.
rt::Awaitable<void> sweep_exited_loop(std::weak_ptr<Terminals> table, const rt::Clock& clock);

}  // namespace tessarin::engine::terminals
