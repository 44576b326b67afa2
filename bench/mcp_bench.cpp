// The MCP bridge's cost over the bare RPC channel: the real engine and a
// `tessarin-engine mcp` child on pipes, as an agent runs it. In the same run,
// alternately: `tools/call list_pull_requests` through the bridge, and a bare
// client's WatchSidebarPreferences first snapshot (what the tool reads);
// then tools/list. Prints one JSON line: call_p50_us, bare_p50_us,
// call_ratio_p50 (target at most 1.5), list_p50_us, list_bytes and
// list_exact (1 when tools/list equals the golden fixture byte for byte),
// and ping_p50_us, the bridge's round trip without the engine.
//   mcp_bench [ENGINE_PROGRAM] [--rounds=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_requests.hpp"

namespace {

using namespace tessarin;
using bench::median;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
  auto program = bench::engine_program(argc, argv);
  auto folder = bench::temp_folder("mcp-bench");
  bench::Engine engine(program, folder);
  std::uint64_t id = 10;
  auto window = engine.connect(id);
  auto device = bench::slurp(engine.data() / "device-id");
  const std::string chat = "chat-bench";
  if (window->call(id++, "Mutate",
                   R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                       R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})") != R"({"ok":true})")
    bench::die("createChat failed");
  for (int n = 1; n <= 3; ++n)
    window->call(id++, "Mutate",
                 R"({"op":"linkChatPullRequest","chatId":")" + chat + R"(","url":"https://github.com/o/r/pull/)" +
                     std::to_string(n) + R"(","byAgent":true})");

  bench::BridgeRequests bridge(program, folder, engine.port(), chat);
  auto request = [&](std::string_view method, std::string_view params) { return bridge.request(method, params); };
  request("initialize", R"({"protocolVersion":"2025-06-18"})");
  const std::string call_params = R"({"name":"list_pull_requests","arguments":{}})";
  // The first call dials the engine; it is not measured.
  if (request("tools/call", call_params).find(R"("isError":false)") == std::string::npos)
    bench::die("list_pull_requests failed");

  std::vector<double> calls, bare, lists, pings;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto line = request("tools/call", call_params);
    calls.push_back(micros(Clock::now() - start));
    if (line.find("pull/3") == std::string::npos) bench::die("unexpected reply: " + line);

    start = Clock::now();
    auto watch = id++;
    window->send(watch, "WatchSidebarPreferences", "{}");
    auto item = window->next_item(watch);
    bare.push_back(micros(Clock::now() - start));
    if (item.is_null()) bench::die("no sidebar preferences snapshot");
    window->cancel(watch);

    start = Clock::now();
    request("ping", "{}");
    pings.push_back(micros(Clock::now() - start));
  }
  std::string list_line;
  for (int r = 0; r < rounds / 4 + 1; ++r) {
    auto start = Clock::now();
    list_line = request("tools/list", "{}");
    lists.push_back(micros(Clock::now() - start));
  }
  const std::string prefix = R"({"jsonrpc":"2.0","id":)";
  auto result_at = list_line.find(R"(,"result":)");
  std::string result = result_at == std::string::npos ? "" : list_line.substr(result_at + 10, list_line.size() - result_at - 11);
  const bool exact = result + "\n" == file_text(MCP_FIXTURES "/tools_list_chat.json");

  bridge.stop();
  window->send(id++, "StopEngine", "null");
  engine.wait_stopped();
  std::filesystem::remove_all(folder);

  const double call_p50 = median(calls), bare_p50 = median(bare);
  std::printf("{\"rounds\":%d,\"call_p50_us\":%.1f,\"bare_p50_us\":%.1f,\"call_ratio_p50\":%.3f,\"list_p50_us\":%.1f,"
              "\"list_bytes\":%zu,\"list_exact\":%d,\"ping_p50_us\":%.1f}\n",
              rounds, call_p50, bare_p50, bare_p50 > 0 ? call_p50 / bare_p50 : 0.0, median(lists), list_line.size(),
              exact ? 1 : 0, median(pings));
  return 0;
}
