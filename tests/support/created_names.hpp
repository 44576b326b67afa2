// The names of the entries created in one folder, as the kernel reports
// them (inotify): how a test sees the temporary files a writer makes and
// removes.
//
// Header-only, shared by the test programs of every module. An object is
// used by one thread.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tessarin::test {

// The names of the entries created in one folder (not below it) from now on,
// as the kernel reports them.
class CreatedNames {
public:
  explicit CreatedNames(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0)
      ADD_FAILURE() << "inotify setup failed, errno " << errno;
  }
  CreatedNames(const CreatedNames&) = delete;
  CreatedNames& operator=(const CreatedNames&) = delete;
  ~CreatedNames() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The names created since the last call, in order.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

private:
  int fd_;
};

}  // namespace tessarin::test
