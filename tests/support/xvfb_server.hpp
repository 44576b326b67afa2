// A private X server for one test: Xvfb on a display it picks itself
// (-displayfd), listening on its unix socket only, with an MIT-MAGIC-COOKIE-1
// cookie in its own authority file. Stopped (or killed, for tests of a lost
// connection) by the test; the destructor stops it in any case.
//
// Header-only and free of GoogleTest, so benchmarks use it too; a server
// belongs to the thread that started it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/captured_run.hpp"

namespace tessarin::test {

class XvfbServer {
public:
  // Why a test must skip here, or nullopt when Xvfb and xauth are installed.
  static std::optional<std::string> missing_tools() {
    for (const char* tool : {"Xvfb", "xauth"})
      if (!find_program(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
    return std::nullopt;
  }

  XvfbServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-xvfb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    auth_ = (dir_ / "xauthority").string();
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[16] = {};
    random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    for (unsigned char b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      cookie_ += hex;
    }
    std::ofstream(auth_).flush();  // xauth complains about a missing file
    // The server accepts every cookie of its file, whatever display it is
    // filed under; clients look theirs up by display, added once known.
    if (!xauth_add(":0")) return;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd_text = std::to_string(pipe_fds[1]);
    std::string program = *find_program("Xvfb");
    std::vector<std::string> args = {program, "-displayfd", fd_text, "-nolisten", "tcp", "-auth", auth_,
                                     "-screen", "0", "320x200x24", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its complaints go nowhere; a failed start shows as no display.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && number.find('\n') == std::string::npos) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (const auto nl = number.find('\n'); nl != std::string::npos) {
      display_ = ":";
      display_.append(number, 0, nl);
      if (!xauth_add(display_)) display_.clear();
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool running() const { return pid_ > 0 && !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }
  const std::string& authority() const { return auth_; }
  // DISPLAY and XAUTHORITY for a client of this server, and a HOME of its
  // own (xsel refuses to run without one).
  std::map<std::string, std::string> client_env() const {
    return {{"DISPLAY", display_}, {"XAUTHORITY", auth_}, {"HOME", dir_.string()}};
  }

  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  bool xauth_add(const std::string& display) {
    const auto run = run_captured({*find_program("xauth"), "-q", "-f", auth_, "add", display, ".", cookie_}, {});
    return run.exit_code == 0;
  }

  std::filesystem::path dir_;
  std::string auth_;
  std::string cookie_;
  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace tessarin::test
