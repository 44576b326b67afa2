/*
 * Reads a file from its end in chunks and cuts lines off the back of a buffer. The buffer always
 * holds the bytes that follow the unread part, so each read goes in front of it and each line
 * taken shortens it. Lines that fail a check are passed over inside the same call.
 */
#include "engine/journal/journal_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::journal {

namespace {

constexpr std::string_view log_target = "tessarin_engine::run_journal";
constexpr std::size_t chunk_size = 65536;

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

Result<RunJournalReader> RunJournalReader::open(const std::filesystem::path& path) {
  RunJournalReader reader;
  reader.path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return reader;
    return fail(Error::last_os());
  }
  // The reader owns the descriptor before the next call that can fail, so an early return closes
  // it.
  reader.fd_.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  reader.unread_ = static_cast<std::uint64_t>(st.st_size);
  return reader;
}

void RunJournalReader::close() noexcept {
  fd_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

// Puts the bytes just before the buffer in front of it: a chunk, or as many
// as the buffer holds when that is more, so a long line doubles the buffer
// per read and costs reads logarithmic in its length.
Result<void> RunJournalReader::read_prev_chunk() {
  // For a long line the buffer grows from 64 KiB to 128, then 256, as long as that much is unread.
  const std::uint64_t want = std::max<std::uint64_t>(chunk_size, buffer_.size());
  const std::size_t n = static_cast<std::size_t>(std::min(want, unread_));
  const std::uint64_t offset = unread_ - n;
  std::string chunk(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_.get(), chunk.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // The length was fixed at opening, so an early end means the file was cut since; going on
    // would loop forever.
    if (r == 0) return fail("journal shrank while it was read");
    got += static_cast<std::size_t>(r);
  }
  chunk += buffer_;
  buffer_ = std::move(chunk);
  unread_ = offset;
  return {};
}

Result<std::optional<JournalLine>> RunJournalReader::next_line() {
  for (;;) {
    if (!fd_) return std::nullopt;
    if (finished_) {
      close();
      return std::nullopt;
    }
    std::string candidate;
    for (;;) {
      // A file ending in a line feed first gives an empty candidate, dropped below as blank:
      // "A\nB\n" gives "", "B", "A".
      auto lf = buffer_.rfind('\n');
      if (lf != std::string::npos) {
        candidate.assign(buffer_, lf + 1);
        buffer_.resize(lf);
        break;
      }
      if (unread_ > 0) {
        if (auto r = read_prev_chunk(); !r) {
          close();
          return fail(std::move(r.error()));
        }
        continue;
      }
      // No line feed precedes the file's first line, so the rest of the buffer is that line. The
      // flag makes the next round close the reader, even when this line is skipped.
      candidate = std::move(buffer_);
      buffer_.clear();
      finished_ = true;
      break;
    }
    // Checked on whole lines only, as a chunk may begin in the middle of a character.
    if (!text::is_valid_utf8(candidate)) {
      LOG_WARN(log_target, "journal: skipping non-UTF-8 line", {"path", path_.string()});
      continue;
    }
    if (is_blank(candidate)) continue;
    auto line = read_journal_line(candidate);
    if (!line) {
      LOG_WARN(log_target, "journal: skipping malformed line", {"path", path_.string()},
               {"error", line.error().message()});
      continue;
    }
    return std::optional<JournalLine>(std::move(*line));
  }
}

}  // namespace tessarin::engine::journal
