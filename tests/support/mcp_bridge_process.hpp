// `tessarin-engine mcp` as a child on pipes, the way an agent runs it:
// exactly the environment given, requests written to its standard input one
// line each, replies read from its standard output line by line, standard
// error kept in a file.
//
// Header-only and free of any test framework (the benchmark uses it too).
// An object is used by one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessarin::test {

class McpBridgeProcess {
public:
  // `input_file`, when given, becomes the child's standard input instead of a pipe.
  McpBridgeProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& stderr_file, std::optional<std::filesystem::path> input_file = {})
      : stderr_file_(stderr_file) {
    int in[2] = {-1, -1};
    int out[2];
    if (!input_file && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_file) posix_spawn_file_actions_addopen(&actions, 0, input_file->c_str(), O_RDONLY, 0);
    else posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> owned = {program.string(), "mcp"};
    for (const auto& [k, v] : env) owned.push_back(k + "=" + v);
    std::vector<char*> argv = {owned[0].data(), owned[1].data(), nullptr};
    std::vector<char*> envp;
    for (std::size_t i = 2; i < owned.size(); ++i) envp.push_back(owned[i].data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, owned[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (!input_file) {
      ::close(in[0]);
      in_ = in[1];
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~McpBridgeProcess() {
    close_input();
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  McpBridgeProcess(const McpBridgeProcess&) = delete;
  McpBridgeProcess& operator=(const McpBridgeProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes `text` as it is (add the line end yourself).
  bool send_raw(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(std::string_view line) { return send_raw(std::string(line) + "\n"); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output without its "\n"; nothing when the
  // output ended or no line came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) eof_ = true;
      else buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Everything left on standard output until it ends.
  std::string read_rest(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    while (auto line = read_line(limit)) out += *line + "\n";
    return out + std::exchange(buffer_, {});
  }

  // The exit status (-1 when it died of a signal).
  int wait() {
    if (exit_status_) return *exit_status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exit_status_;
  }
  std::string err() const {
    std::ifstream in(stderr_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

private:
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> exit_status_;
};

}  // namespace tessarin::test
