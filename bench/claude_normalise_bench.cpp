// Claude Code's stream-JSON output through the frame reader and the
// normaliser into agent events, on one core: a turn's usual mix of lines
// (mostly streamed text and thinking deltas, with tool calls, their results,
// subagent deltas, an assistant message per step and a result) read from
// memory. Prints its figures last as one JSON line:
//
//   lines_per_s   lines read and normalised per second
//   ns_per_line   the same as nanoseconds per line
//   events        agent events produced (a check that the work happened)
//
//   claude_normalise_bench [--lines=1000000]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/claude/normalizer.hpp"
#include "harness/claude/wire.hpp"

using namespace tessarin::harness::claude;

namespace {

std::vector<std::string> turn_lines() {
  std::vector<std::string> lines;
  const std::string session = R"("session_id":"0d9f3c2e-5b8a-4c1e-9f7d-2a6b8c4e1f03")";
  auto delta = [&](const char* type, const char* field, const std::string& text, const char* parent = nullptr) {
    std::string p = parent ? std::string(R"("parent_tool_use_id":")") + parent + "\"" : R"("parent_tool_use_id":null)";
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":")" +
           std::string(type) + R"(",")" + field + R"(":")" + text + R"("}},)" + session + "," + p +
           R"(,"uuid":"7b1e0c55-2f0a-4d8e-b9a1-3c6d5e7f8a90"})";
  };
  for (int step = 0; step < 4; ++step) {
    for (int i = 0; i < 12; ++i) lines.push_back(delta("thinking_delta", "thinking", "considering the next step of it"));
    for (int i = 0; i < 40; ++i) lines.push_back(delta("text_delta", "text", "Here is a piece of the answer, "));
    lines.push_back(delta("input_json_delta", "partial_json", R"({\"command\": \"ls)"));
    lines.push_back(
        R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4-8","content":[{"type":"text","text":"Here is a piece of the answer."},{"type":"tool_use","id":"toolu_0)" +
        std::to_string(step) +
        R"(","name":"Bash","input":{"command":"ls -la src","description":"List"}}],"usage":{"input_tokens":1200,"cache_read_input_tokens":30000,"cache_creation_input_tokens":400,"output_tokens":300}},"parent_tool_use_id":null,)" +
        session + "}");
    lines.push_back(R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_0)" + std::to_string(step) +
                    R"(","type":"tool_result","content":"total 12\ndrwxr-xr-x 2 u u 4096 a\n-rw-r--r-- 1 u u 120 main.cpp","is_error":false}]},"parent_tool_use_id":null,)" +
                    session + "}");
    for (int i = 0; i < 6; ++i) lines.push_back(delta("text_delta", "text", "subagent words ", "toolu_task"));
  }
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":5400,"num_turns":4,"result":"Done.",)" +
      session +
      R"(,"usage":{"input_tokens":4800,"output_tokens":1200},"modelUsage":{"claude-opus-4-8":{"inputTokens":4800,"contextWindow":200000}}})");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  long target = 1'000'000;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--lines=", 8) == 0) target = std::atol(argv[i] + 8);
  const auto turn = turn_lines();
  ClaudeNormalizer normalizer;
  normalizer.normalize(*read_frame(
                           R"({"type":"system","subtype":"init","model":"claude-opus-4-8","tools":["Bash"],"cwd":"/w","session_id":"s"})"),
                       false);
  long lines = 0;
  std::size_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  while (lines < target) {
    for (const auto& line : turn) {
      auto frame = read_frame(line);
      if (frame) events += normalizer.normalize(std::move(*frame), false).size();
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
