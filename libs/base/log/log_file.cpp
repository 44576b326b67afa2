/*
 * Opens, rotates and cleans up log files. LogFile::open probes the main file's lock to choose
 * between the main file and one named after the process id; as owner it also sets the previous
 * file aside and removes stale per-process files. write_line then counts bytes in written_ and
 * calls rotate under the mutex once the limit is reached.
 */
#include "base/log/log_file.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/write_all.hpp"

namespace tessarin::log {

namespace {

// The log folder and log files are private to the user: log lines can name
// chats, paths and errors, and the data folder holds credentials.
constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

bool is_folder(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents, like mkdir -p.
bool create_folders(const std::filesystem::path& path) {
  // For "/data/logs" this tries "/", "/data" and "/data/logs" in turn. An existing entry is
  // accepted only if it is a folder, and errno is tested before is_folder makes a call that could
  // change it.
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), folder_mode) != 0 && !(errno == EEXIST && is_folder(prefix)))
      return false;
  }
  return true;
}

int open_truncated(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor, and the lock tied to it, from passing to programs this process
  // executes.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, file_mode);
}

// Never waits: it returns false when another open of the file holds the lock, and on any other
// error.
bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::uint64_t file_length(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// "tessarin-<name>." + one or more digits + ".log"
bool is_process_log_name(std::string_view file, std::string_view name) {
  std::string prefix = fmt::format("tessarin-{}.", name);
  constexpr std::string_view suffix = ".log";
  // Requires at least one digit. "tessarin-engine.log" has 19 characters against 16 + 4, so the
  // main file is refused here, before the subtraction below could wrap around.
  if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
    return false;
  auto digits = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::unique_ptr<LogFile> LogFile::open(const std::filesystem::path& data_dir, std::string_view name, std::uint64_t limit) {
  std::filesystem::path logs = data_dir / "logs";
  if (!create_folders(logs)) return nullptr;

  std::filesystem::path main = logs / fmt::format("tessarin-{}.log", name);
  // Must come before the probe, whose O_CREAT makes the file. A file that is only just created is
  // not renamed, so it cannot replace an older ".old" with an empty one.
  bool existed = path_exists(main);
  // Opened without O_TRUNC because another process may be writing this file.
  int probe = ::open(main.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file_mode);
  if (probe < 0) return nullptr;

  if (!try_lock(probe)) {
    // Another process owns the main file; write a file of our own beside it.
    ::close(probe);
    std::filesystem::path own = logs / fmt::format("tessarin-{}.{}.log", name, ::getpid());
    // Truncation discards what an earlier process with the same id left behind.
    int fd = open_truncated(own);
    if (fd < 0) return nullptr;
    return std::unique_ptr<LogFile>(new LogFile(std::move(own), fd, file_length(fd), limit));
  }

  ::close(probe);
  if (existed) ::rename(main.c_str(), with_suffix(main, ".old").c_str());
  int fd = open_truncated(main);
  if (fd < 0) return nullptr;
  // The lock belongs to an open file, not to a path, so the probe's lock does not carry over to
  // this new file.
  try_lock(fd);
  remove_stale_process_logs(logs, name, std::chrono::system_clock::now());
  return std::unique_ptr<LogFile>(new LogFile(std::move(main), fd, file_length(fd), limit));
}

LogFile::~LogFile() { ::close(fd_); }

void LogFile::rotate() {
  if (::rename(path_.c_str(), with_suffix(path_, ".old").c_str()) != 0) return;
  // The new file is opened before the old one is closed, so when the open fails fd_ is still a
  // usable descriptor.
  int fd = open_truncated(path_);
  if (fd < 0) return;
  try_lock(fd);
  ::close(fd_);
  fd_ = fd;
}

Result<void> LogFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (written_ >= limit_) {
    // Reset even if rotate then fails, so a failed rename is not retried on every following line.
    written_ = 0;
    rotate();
  }
  return fs::write_all(fd_, line, &written_);
}

void remove_stale_process_logs(const std::filesystem::path& logs_dir, std::string_view name,
                               std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!is_process_log_name(path.filename().native(), name)) continue;
    struct stat st{};
    // lstat looks at a symbolic link itself, so the link's own age counts, and unlink removes the
    // link and not its target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) continue;
    // A file exactly max_age old stays; with the default, it goes once it is more than 604800
    // seconds (seven days) old.
    if (now - modified > max_age) ::unlink(path.c_str());
  }
}

}  // namespace tessarin::log
