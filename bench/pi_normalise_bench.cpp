// Pi's RPC output through `PiRpc`'s reader over a real pipe and into the
// normaliser, on one core: a scripted turn of Pi's real shape, where each of
// its 2,000 `message_update` lines carries the partial message so far (the
// lines grow as the reply does), with tool executions between the text and
// a `message_end` with usage. A writer thread feeds the pipe; the reader
// and the normaliser share the runtime's one thread. Prints its figures
// last as one JSON line:
//
//   lines_per_s   lines read, parsed and normalised per second
//   mb_per_s      megabytes (10^6 bytes) of Pi's output per second
//   events        agent events produced (a check that the work happened)
//
//   pi_normalise_bench [--turns=5] [--deltas=2000]
//
// Target: at least 200 MB/s.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "bench_flags.hpp"
#include "harness/pi/normalizer.hpp"
#include "harness/pi/rpc.hpp"

using namespace tessarin;
using namespace tessarin::harness::pi;
using tessarin::bench::flag;

namespace {

std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// One turn as Pi writes it, newline-terminated lines.
std::string turn_output(long deltas) {
  std::string out;
  auto line = [&out](const std::string& l) {
    out += l;
    out += '\n';
  };
  line(R"({"type":"agent_start"})");
  line(R"({"type":"message_start","message":{"role":"user","content":[{"type":"text","text":"Refactor the parser"}]}})");
  line(R"({"type":"message_start","message":{"role":"assistant","content":[]}})");
  std::string partial;
  const std::string words[] = {"The ", "parser ", "reads ", "each ", "token, ", "then ", "folds ", "it. "};
  for (long i = 0; i < deltas; ++i) {
    const std::string& delta = words[i % 8];
    partial += delta;
    line(R"({"type":"message_update","message":{"role":"assistant","content":[{"type":"text","text":)" +
         json_quoted(partial) +
         R"(}],"api":"openai-completions","provider":"fake","model":"fake-model","usage":{"input":0,"output":0},"stopReason":"stop","timestamp":1765000000000},"assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":)" +
         json_quoted(delta) + "}}");
    if (i % 500 == 499) {
      const std::string id = "call_" + std::to_string(i);
      line(R"({"type":"tool_execution_start","toolCallId":")" + id +
           R"(","toolName":"bash","args":{"command":"grep -n parse src/parser.c"}})");
      line(R"({"type":"tool_execution_update","toolCallId":")" + id + R"(","partialResult":{"content":[]}})");
      line(R"({"type":"tool_execution_end","toolCallId":")" + id +
           R"x(","result":{"content":[{"type":"text","text":"12: parse(tokens)\n48: parse_expr(t)"}]},"isError":false})x");
    }
  }
  line(R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":)" + json_quoted(partial) +
       R"(}],"usage":{"input":1200,"cacheRead":30000,"cacheWrite":400,"output":900},"stopReason":"stop"}})");
  line(R"({"type":"agent_settled"})");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long turns = flag(argc, argv, "--turns", 5);
  const long deltas = flag(argc, argv, "--deltas", 2000);
  const std::string turn = turn_output(deltas);
  long lines_per_turn = 0;
  for (char c : turn) lines_per_turn += c == '\n';

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  fs::UniqueFd read_end(fds[0]);
  fs::UniqueFd write_end(fds[1]);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  std::size_t events = 0;
  long frames = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (long t = 0; t < turns; ++t) {
      std::string_view rest(turn);
      while (!rest.empty()) {
        auto n = ::write(write_end.get(), rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    write_end.reset();
  });
  auto done = rt::block_on(runtime, [&]() -> rt::Awaitable<void> {
    auto inbound = rt::channel<InboundItem>(inbound_capacity);
    auto reader = rt::spawn(runtime.executor(), rpc_reader(std::move(read_end), std::move(inbound.sender), rpc_line_cap));
    PiNormalizer normalizer;
    while (auto item = co_await inbound.receiver.recv()) {
      if (!*item) break;  // "Pi stdout closed"
      ++frames;
      events += normalizer.normalize(**item).size();
    }
    (void)co_await reader.join();
  }());
  writer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done || frames != turns * lines_per_turn) {
    fmt::print(stderr, "pi_normalise_bench: read {} of {} lines\n", frames, turns * lines_per_turn);
    return 1;
  }
  const double bytes = static_cast<double>(turn.size()) * static_cast<double>(turns);
  fmt::print("{} lines ({} per turn, {:.1f} MB per turn) in {:.3f} s, {} events\n", frames, lines_per_turn,
             static_cast<double>(turn.size()) / 1e6, seconds, events);
  fmt::print(R"({{"lines_per_s": {:.0f}, "mb_per_s": {:.1f}, "events": {}}})"
             "\n",
             static_cast<double>(frames) / seconds, bytes / 1e6 / seconds, events);
  return 0;
}
