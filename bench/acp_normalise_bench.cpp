// ACP `session/update` lines through the JSON-RPC client, the session
// task's notification handler and the update converter into agent events,
// on one core: a writer thread plays the agent over a pipe (initialize,
// session/new, then one long prompt turn of the usual mix: message and
// thought chunks, tool calls with diffs and their results, plans, usage),
// and the runtime's one worker reads, parses, converts and hands the events
// to a reader task. Prints its figures last as one JSON line:
//
//   lines_per_s   session/update lines read and converted per CPU second
//   ns_per_line   the same as nanoseconds per line
//   events        agent events produced (a check that the work happened)
//
//   acp_normalise_bench [--lines=1000000]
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
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "bench_flags.hpp"
#include "harness/acp/session_task.hpp"
#include "harness/process/command.hpp"

using namespace tessarin;
using namespace tessarin::harness;

namespace {

constexpr std::string_view session = "sess-bench";

std::vector<std::string> turn_mix() {
  std::vector<std::string> lines;
  auto update = [&](const std::string& body) {
    lines.push_back(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + std::string(session) +
                    R"(","update":)" + body + "}}");
  };
  for (int step = 0; step < 4; ++step) {
    auto id = std::to_string(step);
    for (int i = 0; i < 12; ++i)
      update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"considering the next step of it"}})");
    for (int i = 0; i < 40; ++i)
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Here is a piece of the answer, "}})");
    update(R"({"sessionUpdate":"tool_call","toolCallId":"call_)" + id +
           R"(","title":"Edit src/main.cpp","kind":"edit","status":"pending","rawInput":{"path":"src/main.cpp"}})");
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"call_)" + id +
           R"(","status":"completed","content":[{"type":"diff","path":"src/main.cpp","oldText":"int main() {\n  return 1;\n}\n","newText":"int main() {\n  return 0;\n}\n"},{"type":"content","content":{"type":"text","text":"edited"}}]})");
    update(R"({"sessionUpdate":"tool_call","toolCallId":"exec_)" + id +
           R"(","title":"ls -la src","kind":"execute","status":"in_progress","rawInput":{"command":"ls -la src"}})");
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"exec_)" + id +
           R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":"total 12\ndrwxr-xr-x 2 u u 4096 a\n-rw-r--r-- 1 u u 120 main.cpp"}}]})");
    update(R"({"sessionUpdate":"plan","entries":[{"content":"Read the code","status":"completed","priority":"high"},{"content":"Fix the bug","status":"in_progress","priority":"high"},{"content":"Run the tests","status":"pending","priority":"medium"}]})");
    update(R"({"sessionUpdate":"usage_update","used":42000,"size":258400})");
  }
  return lines;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Reads one line (a message of the client) and returns its id.
std::string read_request_id(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  auto value = json::parse(line);
  if (!value || value->find("id") == nullptr) return "null";
  return json::write(*value->find("id"));
}

}  // namespace

int main(int argc, char** argv) {
  const long target = tessarin::bench::flag(argc, argv, "--lines", 1'000'000);
  std::signal(SIGPIPE, SIG_IGN);

  int to_agent[2];
  int from_agent[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) return 1;
  // The session task owns a child; a sleeper stands in for the agent.
  process::Command sleeper("sleep", env::Environment::from_process());
  sleeper.arg("1000");
  sleeper.stdin_mode = sleeper.stdout_mode = sleeper.stderr_mode = process::Stdio::null;
  sleeper.grouping = process::Grouping::new_group;
  sleeper.kill_on_drop = true;
  auto child = process::spawn(sleeper);
  if (!child) return 1;

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  auto started = JsonRpcClient::start(runtime.executor(), fs::UniqueFd(to_agent[1]), fs::UniqueFd(from_agent[0]));
  auto channel = rt::channel<doc::AgentEvent>(acp::event_capacity);
  auto commands = rt::channel<SessionInput>(8);
  SessionStart start;
  start.prompt = "go";
  start.cwd = "/work";
  EventSink sink;
  sink.commands = std::move(commands.receiver);
  rt::CancellationToken dropped;
  acp::SessionTaskInput input{
      .agent = acp::hermes_agent(),
      .start = std::move(start),
      .sink = std::move(sink),
      .events = std::move(channel.sender),
      .stream_dropped = dropped,
      .child = std::make_unique<process::OwnedChild>(std::move(*child), rt::system_clock(), sleeper.base_env),
      .client = std::move(started.client),
      .incoming = std::move(started.incoming),
      .tail = StderrTail(),
      .flushed = StderrTail::new_flush_signal(),
      .sign_in = rt::CancellationToken(),
      .env = env::Environment::from({}),
      .clock = rt::system_clock(),
  };
  auto task = rt::spawn(runtime.executor(), acp::session_task(std::move(input)));

  const auto mix = turn_mix();
  const long rounds = std::max<long>(1, target / static_cast<long>(mix.size()));
  const long lines = rounds * static_cast<long>(mix.size());
  std::chrono::steady_clock::time_point began;
  std::thread agent([&] {
    const int in = to_agent[0];
    const int out = from_agent[1];
    auto reply = [&](const std::string& id, const std::string& result) {
      write_all(out, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}\n");
    };
    reply(read_request_id(in), R"({"protocolVersion":1,"agentCapabilities":{}})");
    reply(read_request_id(in), R"({"sessionId":")" + std::string(session) + R"("})");
    const auto prompt = read_request_id(in);
    began = std::chrono::steady_clock::now();
    std::string batch;
    for (long r = 0; r < rounds; ++r) {
      for (const auto& line : mix) {
        batch += line;
        batch += '\n';
      }
      if (batch.size() > (1 << 16)) {
        write_all(out, batch);
        batch.clear();
      }
    }
    batch += R"({"jsonrpc":"2.0","id":)" + prompt + R"(,"result":{"stopReason":"end_turn"}})" "\n";
    write_all(out, batch);
  });

  auto reading = [&]() -> rt::Awaitable<long> {
    long events = 0;
    for (;;) {
      auto next = channel.receiver.recv();
      auto event = co_await std::move(next);
      if (!event) break;
      ++events;
      if (std::holds_alternative<doc::event::Done>(*event)) break;
    }
    co_return events;
  };
  const auto cpu_before = thread_cpu_seconds();
  auto counted = rt::block_on(runtime, reading());
  const double cpu = thread_cpu_seconds() - cpu_before;
  const auto elapsed = std::chrono::steady_clock::now() - began;
  agent.join();
  { [[maybe_unused]] auto closed = std::move(commands.sender); }
  (void)rt::block_on(runtime, task.join());
  ::close(to_agent[0]);
  ::close(from_agent[1]);

  const double seconds = std::chrono::duration<double>(elapsed).count();
  const long events = counted ? *counted : 0;
  fmt::print("{} session/update lines in {:.3f} s ({:.3f} s of CPU)\n", lines, seconds, cpu);
  fmt::print(R"({{"lines":{},"events":{},"lines_per_s":{:.0f},"ns_per_line":{:.1f},"wall_lines_per_s":{:.0f}}})" "\n",
             lines, events, static_cast<double>(lines) / cpu, cpu * 1e9 / static_cast<double>(lines),
             static_cast<double>(lines) / seconds);
  return events > 0 ? 0 : 1;
}
