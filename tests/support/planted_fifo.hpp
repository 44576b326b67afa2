// A fifo planted where a repository's file is expected, and a bounded wait
// for a call that may open it: a call still held after the limit is
// released by opening the fifo's other end (its open() then returns and it
// reads an end), so a regression fails the test instead of hanging the
// suite.
//
// Header-only; call it from the test's own thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::test {

// Replaces whatever is at `path` (a file or folder) by a fifo.
inline void plant_fifo(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Whether `call` returned within `limit`; when it did not, the fifos are
// opened for writing and closed again until it has.
template <class Call>
bool returns_within(const std::vector<std::filesystem::path>& fifos, Call&& call,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = std::async(std::launch::async, std::forward<Call>(call));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (const auto& fifo : fifos)
      if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  done.get();
  return in_time;
}

}  // namespace tessarin::test
