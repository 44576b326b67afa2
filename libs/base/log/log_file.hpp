// The log file of a process: "tessarin-<name>.log" in `logs` in the data
// folder, owned by whichever process holds its advisory lock. Another process
// on the same data folder writes "tessarin-<name>.<pid>.log" instead. The
// owner keeps the previous run's file as ".log.old", renames the file to
// ".log.old" again whenever it reaches its size limit, and removes per-process
// files of earlier runs once they are a week old.
//
// Safe for concurrent use: every line is written whole under one lock, and
// rotation happens between two lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log/line_writer.hpp"

namespace tessarin::log {

inline constexpr std::uint64_t log_file_limit = 64ull * 1024 * 1024;
// Per-process files older than this are removed by the next owner of the
// main file.
inline constexpr std::chrono::seconds stale_process_log_age{604'800};

class LogFile final : public LineWriter {
public:
  // Opens the log file for `name` in `data_dir`/logs, creating missing
  // folders. Returns null when the folder or the file cannot be opened: the
  // log file is optional and its absence is not reported. `limit` is the
  // size at which the file is rotated.
  static std::unique_ptr<LogFile> open(const std::filesystem::path& data_dir, std::string_view name,
                                       std::uint64_t limit = log_file_limit);

  ~LogFile() override;

  // Rotates first when the file has reached the limit, so a file can exceed
  // it by one line.
  Result<void> write_line(std::string_view line) override;

  // The file being written (the main file or the per-process file).
  const std::filesystem::path& path() const noexcept { return path_; }

private:
  LogFile(std::filesystem::path path, int fd, std::uint64_t written, std::uint64_t limit)
      : path_(std::move(path)), limit_(limit), fd_(fd), written_(written) {}
  void rotate();

  const std::filesystem::path path_;
  const std::uint64_t limit_;
  std::mutex mutex_;
  int fd_;                  // guarded by mutex_
  std::uint64_t written_;  // guarded by mutex_
};

// Removes from `logs_dir` the per-process files of `name`
// ("tessarin-<name>.<digits>.log") last modified more than `max_age` before
// `now`. Anything it cannot read or remove, and files dated in the future,
// are left alone.
void remove_stale_process_logs(const std::filesystem::path& logs_dir, std::string_view name,
                               std::chrono::system_clock::time_point now,
                               std::chrono::seconds max_age = stale_process_log_age);

}  // namespace tessarin::log
