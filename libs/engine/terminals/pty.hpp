// A shell started on a new pseudo-terminal (posix_openpt, then libutil's
// login_tty in the child: a session of its own with the terminal as its
// controlling terminal), and the size of a terminal.
//
// Blocking calls (fork, the exec report), safe from any thread; run them
// off the runtime's workers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::engine::terminals {

struct TerminalSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};
// Columns to 2..500, rows to 1..300.
TerminalSize clamp_size(std::uint16_t cols, std::uint16_t rows);

struct PtyCommand {
  std::string program;
  std::vector<std::string> args;  // after argv[0]
  // The child's whole environment, "NAME=value".
  std::vector<std::string> env;
  std::filesystem::path cwd;
  TerminalSize size;
};

struct PtyProcess {
  fs::UniqueFd master;  // close-on-exec; blocking until a reader sets otherwise
  pid_t pid = -1;
  fs::UniqueFd pidfd;
};

// "could not open a pty: ..." or "could not spawn {name}: ..." (`name` for
// the message only); the subordinate side is closed here once the child
// has it.
Result<PtyProcess> spawn_in_pty(const PtyCommand& command, std::string_view name);

// "Terminal resize failed: ..." when the system refuses.
Result<void> resize_pty(int master, TerminalSize size);

}  // namespace tessarin::engine::terminals
