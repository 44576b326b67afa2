// A terminal's output and echo through the real engine, beside a bare
// pseudo-terminal that this program reads itself in the same run.
//
//   throughput: `yes | head -c N` in a terminal opened with OpenTerminal,
//   decoded from the SubscribeTerminal stream by a WebSocket client, until a
//   marker the shell prints after it; the bare side runs the same pipeline on
//   a forkpty of its own and reads the master until the end of output.
//   echo: one keystroke written with WriteTerminal until its echo comes back
//   on the stream; the bare side writes a byte to its master and reads the
//   echo. The engine's echo includes its 12 ms output batch.
//
// Prints its figures last as one JSON line: mb_per_s, pty_mb_per_s,
// throughput_ratio, echo_p50_ms, echo_p99_ms, pty_echo_p99_ms,
// echo_extra_p99_ms.
//
//   terminal_bench [--mib=64] [--keys=200] [ENGINE_PROGRAM]
//
// Targets (Release): throughput_ratio at least 0.8 (the terminal, not the
// engine, is the bottleneck); echo_extra_p99_ms at most 17 (the batch delay
// plus 5).
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"

namespace {

using namespace tessarin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> samples, std::size_t pct) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * pct / 100)];
}
double p99(std::vector<double> samples) { return percentile(std::move(samples), 99); }

// A shell on a bare pseudo-terminal.
struct BarePty {
  int master = -1;
  pid_t pid = -1;
  explicit BarePty(const std::vector<std::string>& argv) {
    winsize ws{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) bench::die("forkpty failed");
    if (pid == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~BarePty() {
    ::kill(pid, SIGKILL);
    ::close(master);
    ::waitpid(pid, nullptr, 0);
  }
  // Reads what is there (waiting up to `limit`); 0 at the end of output.
  ssize_t read_some(char* buffer, std::size_t size, int limit_ms = 20000) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return -1;
    auto n = ::read(master, buffer, size);
    return n < 0 ? 0 : n;
  }
};

double bare_throughput(std::size_t bytes) {
  const auto started = Clock::now();
  BarePty pty({"/bin/sh", "-c", "yes | head -c " + std::to_string(bytes)});
  std::vector<char> buffer(8192);
  std::size_t got = 0;
  for (;;) {
    auto n = pty.read_some(buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double seconds = ms_between(started, Clock::now()) / 1000;
  // The terminal turns each "\n" into "\r\n".
  if (got < bytes) bench::die("the bare terminal gave " + std::to_string(got) + " bytes");
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

std::vector<double> bare_echo(int keys) {
  BarePty pty({"/bin/cat"});
  std::vector<double> samples;
  char buffer[256];
  for (int i = 0; i < keys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto sent = Clock::now();
    if (::write(pty.master, &key, 1) != 1) bench::die("bare write failed");
    for (;;) {
      auto n = pty.read_some(buffer, sizeof buffer);
      if (n <= 0) bench::die("the bare terminal did not echo");
      if (std::string_view(buffer, static_cast<std::size_t>(n)).find(key) != std::string_view::npos) break;
    }
    samples.push_back(ms_between(sent, Clock::now()));
    if (i % 64 == 63 && ::write(pty.master, "\n", 1) != 1) bench::die("bare write failed");
  }
  return samples;
}

struct EngineTerminal {
  test::RpcClient& client;
  std::uint64_t& next_id;
  std::string id;
  std::uint64_t stream = 0;

  void write(std::string_view text) {
    client.send(next_id++, "WriteTerminal",
                R"({"terminalId":")" + id + R"(","data":")" + bytes::base64_encode(text) + R"("})");
  }
  // Decoded stream output until `marker` shows in it; the bytes read.
  std::size_t read_until(std::string_view marker) {
    std::string tail;
    std::size_t total = 0;
    for (;;) {
      auto item = client.next_item(stream, 60s);
      if (item.is_null()) bench::die("the terminal stream went quiet waiting for " + std::string(marker));
      const auto* data = item.find("data");
      if (!data) bench::die("the terminal exited");
      auto bytes = bytes::base64_decode(data->as_string());
      if (!bytes) bench::die("bad base64 on the stream");
      total += bytes->size();
      tail += *bytes;
      if (tail.find(marker) != std::string::npos) return total;
      if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto mib = static_cast<std::size_t>(bench::flag(argc, argv, "--mib", 64));
  const int keys = static_cast<int>(bench::flag(argc, argv, "--keys", 200));
  const std::size_t bytes = mib << 20;

  auto folder = bench::temp_folder("terminal-bench");
  bench::Engine engine(bench::engine_program(argc, argv), folder, {{"SHELL", "/bin/sh"}});
  std::uint64_t next_id = 1;
  auto client = engine.connect(next_id);
  EngineTerminal terminal{*client, next_id, bench::open_terminal(*client, next_id, folder)};
  terminal.stream = next_id++;
  client->send(terminal.stream, "SubscribeTerminal", R"({"terminalId":")" + terminal.id + R"("})");

  // Warm the shell, then the measured run.
  terminal.write("echo __$((6*7))__\r");
  terminal.read_until("__42__");
  const auto started = Clock::now();
  terminal.write("yes | head -c " + std::to_string(bytes) + "; echo __$((6*8))__\r");
  auto got = terminal.read_until("__48__");
  const double seconds = ms_between(started, Clock::now()) / 1000;
  if (got < bytes) bench::die("the engine's terminal gave " + std::to_string(got) + " bytes");
  const double mb_per_s = static_cast<double>(bytes) / (1 << 20) / seconds;
  const double pty_mb_per_s = bare_throughput(bytes);

  // Keystrokes into `cat`, each echoed by the terminal.
  terminal.write("stty -icanon; printf '__%s__' 54; exec cat\r");
  terminal.read_until("__54__");
  std::vector<double> echo;
  for (int i = 0; i < keys; ++i) {
    const char key = static_cast<char>('A' + i % 26);
    const auto sent = Clock::now();
    terminal.write(std::string(1, key));
    terminal.read_until(std::string(1, key));
    echo.push_back(ms_between(sent, Clock::now()));
  }
  auto bare = bare_echo(keys);
  client->send(next_id++, "StopEngine", "null");
  engine.wait_stopped();

  const double echo_p99 = p99(echo);
  const double pty_echo_p99 = p99(bare);
  std::printf(
      "{\"mb_per_s\":%.1f,\"pty_mb_per_s\":%.1f,\"throughput_ratio\":%.3f,\"echo_p50_ms\":%.2f,\"echo_p99_ms\":%.2f,"
      "\"pty_echo_p99_ms\":%.3f,\"echo_extra_p99_ms\":%.2f}\n",
      mb_per_s, pty_mb_per_s, mb_per_s / pty_mb_per_s, percentile(echo, 50), echo_p99, pty_echo_p99,
      echo_p99 - pty_echo_p99);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
