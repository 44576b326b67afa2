// Throughput of an agent child's pipes as the engine reads them: the lossy
// line reader on a child that floods its standard output, and the JSON-RPC
// line client against a child that answers every request. The child is this
// program run again with a role argument. Prints its figures last as one
// JSON line:
//
//   lines_per_s               lines read through LossyLines per second
//   jsonrpc_msgs_per_s        requests answered per second, all in flight
//   jsonrpc_seq_msgs_per_s    requests answered per second, one at a time
//
//   harness_bench [--lines=1000000] [--requests=20000] [--sequential=2000]
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_flags.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

// GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
// delete for a mismatched pair when the frame's creation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using namespace tessarin;

namespace {

constexpr std::size_t line_bytes = 60;  // including the "\n"

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Child role: `count` numbered lines of 60 bytes on standard output, written
// in large blocks so that the reader, not the writer, sets the pace.
int run_line_writer(long count) {
  std::string block;
  block.reserve(64 * 1024 + line_bytes);
  for (long i = 0; i < count; ++i) {
    auto line = fmt::format("line {:09} ", i);
    line.resize(line_bytes - 1, 'x');
    block += line;
    block += '\n';
    if (block.size() >= 64 * 1024) {
      if (!write_all(STDOUT_FILENO, block)) return 1;
      block.clear();
    }
  }
  return write_all(STDOUT_FILENO, block) ? 0 : 1;
}

// Child role: a JSON-RPC peer that answers each request line with an empty
// result under the same id. Replies are flushed once no more input is
// buffered, so a burst of requests gets a burst of replies.
int run_rpc_peer() {
  std::vector<char> buffer(1 << 20);
  std::string pending;
  std::string out;
  for (;;) {
    auto n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto end = pending.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      auto at = line.find("\"id\":");
      if (at == std::string_view::npos) continue;
      auto id_begin = at + 5;
      auto id_end = line.find_first_of(",}", id_begin);
      if (id_end == std::string_view::npos) continue;
      out += R"({"jsonrpc":"2.0","id":)";
      out += line.substr(id_begin, id_end - id_begin);
      out += R"(,"result":{}})";
      out += '\n';
    }
    pending.erase(0, start);
    if (!write_all(STDOUT_FILENO, out)) return 1;
    out.clear();
  }
  return 0;
}

std::string self_path() {
  std::vector<char> path(PATH_MAX + 1);
  auto n = ::readlink("/proc/self/exe", path.data(), PATH_MAX);
  if (n <= 0) return "/proc/self/exe";
  return std::string(path.data(), static_cast<std::size_t>(n));
}

Result<harness::process::Child> spawn_self(std::string role, bool pipe_stdin) {
  harness::process::Command command(self_path(), env::Environment::from_process());
  command.arg(std::move(role));
  command.stdin_mode = pipe_stdin ? harness::process::Stdio::pipe : harness::process::Stdio::null;
  command.stdout_mode = harness::process::Stdio::pipe;
  command.kill_on_drop = true;
  return harness::process::spawn(command);
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

struct LinesFigures {
  long lines = 0;
  double seconds = 0;
};

LinesFigures bench_lines(rt::Runtime& runtime, long count) {
  auto child = spawn_self(fmt::format("--write-lines={}", count), false);
  if (!child) {
    fmt::print(stderr, "spawn failed: {}\n", child.error().chain_text());
    std::exit(1);
  }
  auto out = rt::block_on(runtime, [&]() -> rt::Awaitable<LinesFigures> {
    harness::LossyLines lines(std::move(child->stdout_pipe));
    LinesFigures figures;
    auto start = SteadyClock::now();
    for (;;) {
      auto line = co_await lines.next_line();
      if (!line) {
        fmt::print(stderr, "read failed: {}\n", line.error().chain_text());
        break;
      }
      if (!*line) break;
      if ((*line)->size() != line_bytes - 1) {
        fmt::print(stderr, "unexpected line of {} bytes\n", (*line)->size());
        break;
      }
      ++figures.lines;
    }
    figures.seconds = seconds_since(start);
    co_return figures;
  }());
  (void)child->wait_blocking();
  if (!out || out->lines != count) {
    fmt::print(stderr, "read {} of {} lines\n", out ? out->lines : 0, count);
    std::exit(1);
  }
  return *out;
}

struct RpcFigures {
  long answered = 0;
  double seconds = 0;
};

// `window` requests in flight at most; 1 measures the plain round trip.
RpcFigures bench_rpc(rt::Runtime& runtime, long count, long window) {
  auto child = spawn_self("--rpc-peer", true);
  if (!child) {
    fmt::print(stderr, "spawn failed: {}\n", child.error().chain_text());
    std::exit(1);
  }
  auto out = rt::block_on(runtime, [&]() -> rt::Awaitable<RpcFigures> {
    auto started = harness::JsonRpcClient::start(co_await asio::this_coro::executor, std::move(child->stdin_pipe),
                                                 std::move(child->stdout_pipe));
    RpcFigures figures;
    {
      auto client = std::move(started.client);
      std::vector<harness::JsonRpcClient::PendingReply> in_flight;
      in_flight.reserve(static_cast<std::size_t>(window));
      auto start = SteadyClock::now();
      for (long sent = 0; sent < count;) {
        for (; sent < count && static_cast<long>(in_flight.size()) < window; ++sent) {
          json::Object params;
          params.set("seq", json::Value(sent));
          in_flight.push_back(client.send_request("bench/echo", json::Value(std::move(params))));
        }
        for (auto& reply : in_flight) {
          auto result = co_await reply.get();
          if (!result) {
            fmt::print(stderr, "request failed: {}\n", result.error().chain_text());
            co_return figures;
          }
          ++figures.answered;
        }
        in_flight.clear();
      }
      figures.seconds = seconds_since(start);
    }
    // The last handle is gone, so the child's input closes and it exits;
    // drain until its output ends.
    while (co_await started.incoming.recv()) {
    }
    co_return figures;
  }());
  (void)child->wait_blocking();
  if (!out || out->answered != count) {
    fmt::print(stderr, "answered {} of {} requests\n", out ? out->answered : 0, count);
    std::exit(1);
  }
  return *out;
}

}  // namespace

using tessarin::bench::flag;

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--write-lines=")) {
    return run_line_writer(flag(argc, argv, "--write-lines", 0));
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--rpc-peer") return run_rpc_peer();

  ::signal(SIGPIPE, SIG_IGN);
  const long line_count = flag(argc, argv, "--lines", 1'000'000);
  const long request_count = flag(argc, argv, "--requests", 20'000);
  const long sequential_count = flag(argc, argv, "--sequential", 2'000);

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});

  auto lines = bench_lines(runtime, line_count);
  auto burst = bench_rpc(runtime, request_count, 1024);
  auto sequential = bench_rpc(runtime, sequential_count, 1);

  const double lines_per_s = static_cast<double>(lines.lines) / lines.seconds;
  const double msgs_per_s = static_cast<double>(burst.answered) / burst.seconds;
  const double seq_msgs_per_s = static_cast<double>(sequential.answered) / sequential.seconds;
  fmt::print("lines: {} in {:.3f} s\n", lines.lines, lines.seconds);
  fmt::print("jsonrpc (1024 in flight): {} in {:.3f} s\n", burst.answered, burst.seconds);
  fmt::print("jsonrpc (one at a time): {} in {:.3f} s\n", sequential.answered, sequential.seconds);
  fmt::print(R"({{"lines_per_s": {:.0f}, "jsonrpc_msgs_per_s": {:.0f}, "jsonrpc_seq_msgs_per_s": {:.0f}}})"
             "\n",
             lines_per_s, msgs_per_s, seq_msgs_per_s);
  return 0;
}
