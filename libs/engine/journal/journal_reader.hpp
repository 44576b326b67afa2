// `RunJournalReader`: walks a run journal backwards from its end, one
// readable `JournalLine` at a time, newest first. It reads the file as it was
// when opened (lines appended later are not seen) and only the chunks it
// needs: a caller that stops after a few recent lines reads one 64 KiB chunk
// whatever the journal's length. Lines that are not UTF-8, not a readable
// line (a line cut short by an interrupted write among them) are skipped with
// a warning; blank lines silently.
//
// Blocking file reads: async code runs a reader on a blocking thread. A
// reader is used by one thread at a time; it takes no lock and never writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "engine/journal/journal_line.hpp"

namespace tessarin::engine::journal {

class RunJournalReader {
public:
  // Opens the journal at `path` placed at its end. A missing file gives a
  // reader that yields nothing; any other failure to open the file or read
  // its length is returned.
  static Result<RunJournalReader> open(const std::filesystem::path& path);

  RunJournalReader(RunJournalReader&&) noexcept = default;
  RunJournalReader& operator=(RunJournalReader&&) noexcept = default;

  // The next readable line toward the start of the file; nullopt at the end.
  // After an I/O error (returned once) or the end the reader is closed and
  // yields nothing more.
  Result<std::optional<JournalLine>> next_line();

  // Whether the file is still open (false once the end or an error was met).
  bool is_open() const noexcept { return static_cast<bool>(fd_); }

private:
  RunJournalReader() = default;
  Result<void> read_prev_chunk();
  void close() noexcept;

  std::filesystem::path path_;  // for log fields
  fs::UniqueFd fd_;
  std::uint64_t unread_ = 0;     // bytes at the start of the file not yet buffered
  std::string buffer_;           // the bytes just after the unread part
  bool finished_ = false;        // the buffer holds the start of the file
};

}  // namespace tessarin::engine::journal
