// Plays the desktop application towards design-webview or browser-webview:
// starts the program under a private Xvfb, writes command records
// (little-endian u32 length, then JSON) to its standard input and decodes
// the packets (type letter, page id, length, payload) from its standard
// output. What the child writes to standard error goes to a file that a
// failing test can show.
//
// Header-only and free of GoogleTest, so the bench uses it too; a child
// belongs to the thread that started it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/xvfb_server.hpp"

extern char** environ;

namespace tessarin::test {

struct WebviewPacket {
  char type = 0;
  std::uint32_t id = 0;
  std::string payload;

  // A reply payload: token, status byte, then the data.
  std::uint32_t token() const { return payload.size() >= 4 ? read_u32(payload, 0) : 0; }
  bool ok() const { return payload.size() >= 5 && payload[4] == 0; }
  std::string_view data() const {
    return payload.size() >= 5 ? std::string_view(payload).substr(5) : std::string_view();
  }

  static std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
};

// A decoded "F" payload.
struct WebviewFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 0;
  std::string_view pixels;  // BGRA rows, into the packet

  static std::optional<WebviewFrame> of(const WebviewPacket& packet) {
    if (packet.type != 'F' || packet.payload.size() < 12) return std::nullopt;
    WebviewFrame frame;
    frame.width = WebviewPacket::read_u32(packet.payload, 0);
    frame.height = WebviewPacket::read_u32(packet.payload, 4);
    std::uint32_t bits = WebviewPacket::read_u32(packet.payload, 8);
    std::memcpy(&frame.scale, &bits, 4);
    frame.pixels = std::string_view(packet.payload).substr(12);
    return frame;
  }
  // Blue, green, red, alpha of one pixel.
  std::uint32_t bgra(std::uint32_t x, std::uint32_t y) const {
    return WebviewPacket::read_u32(pixels, (static_cast<std::size_t>(y) * width + x) * 4);
  }
};

// A program the build puts beside the test programs (TESSARIN_TEST_BIN_DIR,
// else the current folder).
inline std::string webview_program(std::string_view name) {
  const char* dir = ::getenv("TESSARIN_TEST_BIN_DIR");
  return std::string(dir && *dir ? dir : ".") + "/" + std::string(name);
}

class WebviewChild {
public:
  using Clock = std::chrono::steady_clock;

  // `program`: the built program's path; `env`: variables set on top of
  // the test's own environment.
  WebviewChild(const std::string& program, std::vector<std::string> args = {},
               std::map<std::string, std::string> env = {}, bool with_display = true) {
    char pattern[] = "/tmp/tessarin-webview-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    ::chmod((dir_ / "runtime").c_str(), 0700);
    if (with_display) {
      xvfb_ = std::make_unique<XvfbServer>();
      if (!xvfb_->running()) return;
      env["DISPLAY"] = xvfb_->display();
      env["XAUTHORITY"] = xvfb_->authority();
    } else {
      env["DISPLAY"] = "";
    }
    env.try_emplace("HOME", (dir_ / "home").string());
    env.try_emplace("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    env.try_emplace("XDG_CACHE_HOME", (dir_ / "home" / ".cache").string());
    env.try_emplace("XDG_DATA_HOME", (dir_ / "home" / ".local").string());
    // No accessibility bus and no session bus to look for.
    env.try_emplace("NO_AT_BRIDGE", "1");
    env.try_emplace("GTK_A11Y", "none");
    // GTK, fontconfig and GLib keep process-lifetime allocations that the
    // leak checker of a sanitized build would report at exit.
    const char* asan = ::getenv("ASAN_OPTIONS");
    env.try_emplace("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0");
    start(program, args, env);
  }
  WebviewChild(const WebviewChild&) = delete;
  WebviewChild& operator=(const WebviewChild&) = delete;
  ~WebviewChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool has_display() const { return xvfb_ && xvfb_->running(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::string stderr_text() const {
    std::ifstream in(dir_ / "stderr.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // One record: the length, then the text.
  bool send(std::string_view json) { return send_raw(record(json)); }
  static std::string record(std::string_view json) {
    std::string bytes(4, '\0');
    const auto n = static_cast<std::uint32_t>(json.size());
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    bytes.append(json);
    return bytes;
  }
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next packet within `patience`, or nothing (also at end of output).
  std::optional<WebviewPacket> next(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      if (auto packet = decoded()) return packet;
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1 << 16];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads until a packet satisfies `want`; the others go to `passed()`.
  std::optional<WebviewPacket> wait_for(const std::function<bool(const WebviewPacket&)>& want,
                                        std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto packet = next(left);
      if (!packet) return std::nullopt;
      if (want(*packet)) return packet;
      passed_.push_back(std::move(*packet));
    }
  }
  std::optional<WebviewPacket> wait_for(char type, std::uint32_t id,
                                        std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    return wait_for([&](const WebviewPacket& p) { return p.type == type && p.id == id; }, patience);
  }
  // Every packet read within `patience` (until the output ends).
  std::vector<WebviewPacket> drain(std::chrono::milliseconds patience) {
    std::vector<WebviewPacket> got;
    const auto deadline = Clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      auto packet = next(left);
      if (!packet) break;
      got.push_back(std::move(*packet));
    }
    return got;
  }
  // Packets that wait_for read past, oldest first; taken out by the call.
  std::vector<WebviewPacket> take_passed() {
    std::vector<WebviewPacket> out(passed_.begin(), passed_.end());
    passed_.clear();
    return out;
  }

  // The exit status, or -1 when the child has not ended within `patience`
  // (or died by a signal).
  int wait_exit(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + patience;
    while (pid_ > 0) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() >= deadline) return -1;
      // Keep its output flowing so a blocked write cannot hold it up.
      if (!eof_) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char chunk[1 << 16];
          const ssize_t n = ::read(out_, chunk, sizeof chunk);
          if (n <= 0)
            eof_ = true;
          else
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
      } else {
        ::usleep(20000);
      }
    }
    return -1;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

private:
  void start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [k, v] : overrides) vars[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const std::string err = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> owned = {program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }

  std::optional<WebviewPacket> decoded() {
    if (buffer_.size() - at_ < 9) return std::nullopt;
    const std::uint32_t length = WebviewPacket::read_u32(buffer_, at_ + 5);
    if (buffer_.size() - at_ - 9 < length) return std::nullopt;
    WebviewPacket packet;
    packet.type = buffer_[at_];
    packet.id = WebviewPacket::read_u32(buffer_, at_ + 1);
    packet.payload = buffer_.substr(at_ + 9, length);
    at_ += 9 + static_cast<std::size_t>(length);
    if (at_ > (1u << 20)) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    return packet;
  }

  std::filesystem::path dir_;
  std::unique_ptr<XvfbServer> xvfb_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string buffer_;
  std::size_t at_ = 0;
  std::deque<WebviewPacket> passed_;
};

}  // namespace tessarin::test
