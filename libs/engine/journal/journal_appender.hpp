// `JournalAppender`: the writing end of one run journal. Opening it finds the
// seq to continue from (the newest readable line's seq + 1, or 1) and whether
// the file ends in a cut line; each `append` then writes one whole line in a
// single write to the file opened for appending, after a line feed when the
// file does not end with one, so a cut line stays a line of its own and the
// reader skips only it. A failed or short write leaves the next line to start
// with a line feed too, so it never joins the cut one.
//
// Blocking file I/O. Not synchronised: one appender per journal and process,
// used under its owner's lock (RunJournals holds them).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::engine::journal {

class JournalAppender {
public:
  // Opens (creating when missing, 0666 less the umask) the journal at `path`.
  // The folder must exist.
  static Result<JournalAppender> open(const std::filesystem::path& path);

  JournalAppender(JournalAppender&&) noexcept = default;
  JournalAppender& operator=(JournalAppender&&) noexcept = default;

  // Appends `event` as one line and returns its seq; the seq moves on only
  // when the whole line was written.
  Result<std::uint64_t> append(const doc::AgentEvent& event);

  // The seq the next line will carry.
  std::uint64_t next_seq() const noexcept { return next_seq_; }
  const std::filesystem::path& path() const noexcept { return path_; }

private:
  JournalAppender() = default;

  std::filesystem::path path_;
  fs::UniqueFd fd_;
  std::uint64_t next_seq_ = 1;
  bool needs_newline_ = false;  // the file may end inside a line
};

}  // namespace tessarin::engine::journal
