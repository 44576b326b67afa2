// The Cursor shim's event lines through the session task's reader (trim,
// parse) and its frame map into agent events, on one core: a turn's mix of
// streamed text and thinking, tool starts and ends with and without a
// subagent parent, usage and the turn's end, read from memory. Prints its
// figures last as one JSON line:
//
//   lines_per_s   lines read and mapped per second
//   ns_per_line   the same as nanoseconds per line
//   events        agent events produced (a check that the work happened)
//
//   cursor_normalise_bench [--lines=1000000]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_flags.hpp"
#include "harness/cursor/frames.hpp"

using namespace tessarin::harness::cursor;

namespace {

std::vector<std::string> turn_lines() {
  std::vector<std::string> lines;
  for (int step = 0; step < 4; ++step) {
    const auto id = "call_" + std::to_string(step);
    for (int i = 0; i < 12; ++i) lines.push_back(R"({"ev":"thinking","text":"considering the next step of it"})");
    for (int i = 0; i < 40; ++i) lines.push_back(R"({"ev":"text","text":"Here is a piece of the answer, "})");
    lines.push_back(R"({"ev":"tool","phase":"start","id":")" + id +
                    R"(","name":"shell","args":{"command":"ls -la src","cwd":"/w"}})");
    lines.push_back(R"({"ev":"tool","phase":"end","id":")" + id +
                    R"(","name":"shell","args":{"command":"ls -la src","cwd":"/w"},"error":false})");
    lines.push_back(R"({"ev":"tool","phase":"start","id":"task_1","name":"task","args":{"description":"Explore","prompt":"look around"}})");
    for (int i = 0; i < 6; ++i) lines.push_back(R"({"ev":"text","text":"subagent words ","parent":"task_1"})");
    lines.push_back(R"({"ev":"tool","phase":"start","id":"n)" + std::to_string(step) +
                    R"(","name":"read","args":{"path":"src/main.cpp"},"parent":"task_1"})");
    lines.push_back(R"({"ev":"tool","phase":"end","id":"n)" + std::to_string(step) +
                    R"(","name":"read","args":{"path":"src/main.cpp"},"error":false,"parent":"task_1"})");
    lines.push_back(R"({"ev":"tool","phase":"end","id":"task_1","name":"task","args":{"description":"Explore","prompt":"look around"},"error":false})");
    lines.push_back(R"({"ev":"usage","input":1200,"output":300})");
  }
  lines.push_back(R"({"ev":"turn","status":"finished"})");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const long target = tessarin::bench::flag(argc, argv, "--lines", 1'000'000);
  const auto turn = turn_lines();
  FrameMap map("/w", "auto");
  map.map(*parse_frame_line(R"({"ev":"ready","agentId":"agent-1","model":"auto"})"), {});
  long lines = 0;
  std::size_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  while (lines < target) {
    for (const auto& line : turn) {
      if (auto frame = parse_frame_line(line)) events += map.map(*frame, {}).events.size();
      ++lines;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} lines ({} per turn) in {:.3f} s, {} events\n", lines, turn.size(), seconds, events);
  fmt::print(R"({{"lines_per_s": {:.0f}, "ns_per_line": {:.1f}, "events": {}}})"
             "\n",
             static_cast<double>(lines) / seconds, seconds * 1e9 / static_cast<double>(lines), events);
  return 0;
}
