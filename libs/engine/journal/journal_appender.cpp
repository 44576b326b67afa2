#include "engine/journal/journal_appender.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/private_file.hpp"
#include "engine/journal/journal_line.hpp"
#include "engine/journal/journal_reader.hpp"

namespace tessarin::engine::journal {

namespace {

// Whether the file is non-empty and its last byte is not a line feed.
Result<bool> ends_inside_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (st.st_size == 0) return false;
  char last = 0;
  for (;;) {
    ssize_t r = ::pread(fd, &last, 1, st.st_size - 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::last_os());
    return r == 1 && last != '\n';
  }
}

}  // namespace

Result<JournalAppender> JournalAppender::open(const std::filesystem::path& path) {
  JournalAppender appender;
  appender.path_ = path;
  // The newest readable line continues the numbering.
  auto reader = RunJournalReader::open(path);
  if (!reader) return fail(std::move(reader.error()));
  auto newest = reader->next_line();
  if (!newest) return fail(std::move(newest.error()));
  if (*newest) appender.next_seq_ = (*newest)->seq + 1;

  // Read access too, to look at the last byte.
  auto opened = fs::open_private_file(path, fs::PrivateOpen::read_append);
  if (!opened) return fail(std::move(opened.error()));
  appender.fd_ = std::move(*opened);
  auto cut = ends_inside_line(appender.fd_.get());
  if (!cut) return fail(std::move(cut.error()));
  appender.needs_newline_ = *cut;
  return appender;
}

Result<std::uint64_t> JournalAppender::append(const doc::AgentEvent& event) {
  const std::uint64_t seq = next_seq_;
  std::string bytes;
  if (needs_newline_) bytes += '\n';
  bytes += journal_line_text(JournalLine{seq, event});
  // One write for the whole line, so lines of concurrent appends (another
  // process, say) never interleave inside a line.
  for (;;) {
    ssize_t r = ::write(fd_.get(), bytes.data(), bytes.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Nothing may have reached the file, or part of it: start the next
      // line on a line of its own either way.
      needs_newline_ = true;
      return fail(Error::last_os());
    }
    if (static_cast<std::size_t>(r) != bytes.size()) {
      needs_newline_ = true;
      return fail(Error("short write to the journal (" + std::to_string(r) + " of " + std::to_string(bytes.size()) +
                        " bytes)"));
    }
    break;
  }
  needs_newline_ = false;
  next_seq_ = seq + 1;
  return seq;
}

}  // namespace tessarin::engine::journal
