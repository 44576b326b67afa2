// Codex app-server notification lines through the JSON-RPC client and the
// session task's normaliser into agent events, on one core: a writer thread
// plays the app server over a pipe (handshake, thread, one long turn of the
// usual mix: agent message and reasoning deltas, command executions started
// and completed, token usage), and the runtime's one worker reads, parses,
// normalises and hands the events to a reader task. Prints its figures last
// as one JSON line:
//
//   lines_per_s   notification lines read and normalised per second
//   ns_per_line   the same as nanoseconds per line
//   events        agent events produced (a check that the work happened)
//
//   codex_normalise_bench [--lines=1000000]
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env/environment.hpp"
#include "bench_flags.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "harness/codex/session_task.hpp"
#include "harness/process/command.hpp"

using namespace tessarin;
using namespace tessarin::harness;

namespace {

// Builds one round of the workload. Each step adds 12 + 40 + 4 = 56 lines, so the four steps give
// 224, and main repeats these as often as it needs.
std::vector<std::string> turn_mix() {
  const std::string thread = R"("threadId":"019b3c2e-5b8a-7c1e-9f7d-2a6b8c4e1f03","turnId":"turn-1")";
  std::vector<std::string> lines;
  // The params text goes in after the thread and turn ids and a comma, so it must be a non-empty
  // list of members without outer braces. The ids have to match those the server thread hands out
  // in its replies.
  auto note = [&](const std::string& method, const std::string& params) {
    lines.push_back(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{)" + thread + "," + params + "}}");
  };
  for (int step = 0; step < 4; ++step) {
    auto id = std::to_string(step);
    for (int i = 0; i < 12; ++i)
      note("item/reasoning/summaryTextDelta", R"("itemId":"rs_)" + id + R"(","summaryIndex":0,"delta":"considering the next step of it")");
    for (int i = 0; i < 40; ++i)
      note("item/agentMessage/delta", R"("itemId":"msg_)" + id + R"(","delta":"Here is a piece of the answer, ")");
    note("item/completed", R"("item":{"type":"agentMessage","id":"msg_)" + id + R"(","text":"Here is a piece of the answer."})");
    // The started and completed lines of a command share one call id within a step, so the
    // completion refers to an item already announced.
    note("item/started", R"("item":{"type":"commandExecution","id":"call_)" + id +
                             R"(","command":"/bin/bash -lc 'ls -la src'","cwd":"/work","processId":null,"status":"inProgress"})");
    // The \n in the output stays a two-character JSON escape inside the raw string. A real newline
    // would split the message, since each message is one line.
    note("item/completed", R"("item":{"type":"commandExecution","id":"call_)" + id +
                               R"(","command":"/bin/bash -lc 'ls -la src'","cwd":"/work","processId":"4242","status":"completed","exitCode":0,"aggregatedOutput":"total 12\ndrwxr-xr-x 2 u u 4096 a\n-rw-r--r-- 1 u u 120 main.cpp"})");
    note("thread/tokenUsage/updated", R"("tokenUsage":{"total":{"totalTokens":4200,"inputTokens":4000,"outputTokens":200},"last":{"totalTokens":1200,"inputTokens":1000,"outputTokens":200},"modelContextWindow":258400})");
  }
  return lines;
}

// Counts CPU time of the calling thread only, so time spent blocked, or work done by the server
// thread, is left out.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A pipe may accept only part of a large buffer, so this goes on from where the last write
// stopped. On an error it returns without a report, and the rest of the text is dropped.
void write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Reads one line (a request of the client) and returns its id.
std::string read_request_id(int fd) {
  // Reads byte by byte so that nothing past the newline is consumed; the next request stays in the
  // pipe for the next call.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  auto value = json::parse(line);
  // A notification carries no id and gives "null" here, as does a line that does not parse.
  if (!value || value->find("id") == nullptr) return "null";
  // The id is written back as JSON, so a string keeps its quotes and a number stays bare, and the
  // reply can insert it unchanged.
  return json::write(*value->find("id"));
}

}  // namespace

int main(int argc, char** argv) {
  const long target = tessarin::bench::flag(argc, argv, "--lines", 1'000'000);
  // With the signal ignored, writing to a pipe whose reader is gone fails inside write_all instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The server thread reads to_server[0] and writes from_server[1]; the client gets the other two
  // ends. Close-on-exec keeps the child spawned below from holding copies of them, which would
  // delay end of file.
  int to_server[2];
  int from_server[2];
  if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) return 1;
  // The session task takes a child process along with the client, so an idle one stands in for the
  // app server. Its standard streams are null because the protocol runs over the pipes above.
  process::Command sleeper("sleep", env::Environment::from_process());
  sleeper.arg("1000");
  sleeper.stdin_mode = sleeper.stdout_mode = sleeper.stderr_mode = process::Stdio::null;
  sleeper.grouping = process::Grouping::new_group;
  sleeper.kill_on_drop = true;
  auto child = process::spawn(sleeper);
  if (!child) return 1;

  // There are no worker threads, and the CPU figure is read on the thread that calls block_on.
  // Work moved to a worker would be missing from it.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  // The client takes ownership of these two ends, which is why main closes only the other two at
  // the end.
  auto started = JsonRpcClient::start(runtime.executor(), fs::UniqueFd(to_server[1]), fs::UniqueFd(from_server[0]));
  auto channel = rt::channel<doc::AgentEvent>(codex::event_channel_capacity);
  auto commands = rt::channel<SessionInput>(8);
  codex::SessionTaskInput input{codex::AppServerChild{std::move(*child), std::move(started.client),
                                                      std::move(started.incoming), StderrTail(),
                                                      StderrTail::new_flush_signal()},
                                "/bin/true", env::Environment::from_process(), SessionStart{}, EventSink{}, std::move(channel.sender),
                                rt::system_clock()};
  input.start.prompt = "go";
  input.start.cwd = "/work";
  input.sink.commands = std::move(commands.receiver);
  auto session = rt::spawn(runtime.executor(), codex::session_task(std::move(input)));

  const auto mix = turn_mix();
  // Only whole rounds are sent, so the count is rounded down: 1,000,000 / 224 gives 4464 rounds
  // and 999,936 lines. A target below 224 still runs one round. The figures divide by lines, not
  // by the target.
  const long rounds = std::max<long>(1, target / static_cast<long>(mix.size()));
  const long lines = rounds * static_cast<long>(mix.size());
  std::chrono::steady_clock::time_point began;
  // Needs its own thread: a pipe holds little, so these writes block until the runtime reads, and
  // main is meanwhile inside block_on.
  std::thread server([&] {
    const int in = to_server[0];
    const int out = from_server[1];
    auto reply = [&](const std::string& id, const std::string& result) {
      write_all(out, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}\n");
    };
    // Replies go by position, without looking at the method. If the session's opening messages
    // change in number or order, this sequence must change with them.
    reply(read_request_id(in), "{}");                                   // initialize
    (void)read_request_id(in);                                          // initialized
    reply(read_request_id(in), R"({"thread":{"id":"019b3c2e-5b8a-7c1e-9f7d-2a6b8c4e1f03"}})");
    reply(read_request_id(in), R"({"turn":{"id":"turn-1"}})");
    write_all(out, R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"019b3c2e-5b8a-7c1e-9f7d-2a6b8c4e1f03","turn":{"id":"turn-1"}}})"
                   "\n");
    // Set after the handshake, so the wall time covers only the stream of notifications.
    began = std::chrono::steady_clock::now();
    std::string batch;
    for (long r = 0; r < rounds; ++r) {
      for (const auto& line : mix) {
        batch += line;
        batch += '\n';
      }
      // Lines are gathered into writes of over 64 KiB to keep system calls few. What is left after
      // the last round goes out with turn/completed.
      if (batch.size() > (1 << 16)) {
        write_all(out, batch);
        batch.clear();
      }
    }
    batch += R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"019b3c2e-5b8a-7c1e-9f7d-2a6b8c4e1f03","turn":{"id":"turn-1","status":"completed"}}})"
             "\n";
    write_all(out, batch);
  });

  // The coroutine uses the lambda's captures, so the lambda must outlive it. It does, as a named
  // local that block_on finishes with before main moves on.
  auto reading = [&]() -> rt::Awaitable<long> {
    long events = 0;
    for (;;) {
      auto next = channel.receiver.recv();
      auto event = co_await std::move(next);
      // An empty result means the channel closed before a Done event; the count so far is still
      // returned.
      if (!event) break;
      ++events;
      if (std::holds_alternative<doc::event::Done>(*event)) break;
    }
    co_return events;
  };
  // Taken before the handshake, unlike began, so the CPU figure also includes those few messages.
  const auto cpu_before = thread_cpu_seconds();
  auto counted = rt::block_on(runtime, reading());
  const double cpu = thread_cpu_seconds() - cpu_before;
  const auto elapsed = std::chrono::steady_clock::now() - began;
  // The order matters from here: the writer finishes, the command sender is dropped to show that
  // no more input is coming, the session is joined, and only then are the server's pipe ends
  // closed.
  server.join();
  { [[maybe_unused]] auto closed = std::move(commands.sender); }
  (void)rt::block_on(runtime, session.join());
  ::close(to_server[0]);
  ::close(from_server[1]);

  const double seconds = std::chrono::duration<double>(elapsed).count();
  const long events = counted ? *counted : 0;
  fmt::print("{} notification lines in {:.3f} s ({:.3f} s of CPU)\n", lines, seconds, cpu);
  // lines_per_s and ns_per_line come from CPU time, wall_lines_per_s from elapsed time. A million
  // lines in 2 s of CPU give 500,000 per second and 2000 ns each.
  fmt::print(R"({{"lines":{},"events":{},"lines_per_s":{:.0f},"ns_per_line":{:.1f},"wall_lines_per_s":{:.0f}}})" "\n",
             lines, events, static_cast<double>(lines) / cpu, cpu * 1e9 / static_cast<double>(lines),
             static_cast<double>(lines) / seconds);
  // A run that produced no events fails, so a broken handshake cannot pass for a fast result.
  return events > 0 ? 0 : 1;
}
