// send_message with a wait through the MCP bridge beside the same turn
// driven by a bare RPC client, against the real engine and a mock-agent chat
// whose runtime is already parked (warmed by a first turn). In the same run,
// alternately: the bridge's send_message {mode run, wait true}, and the bare
// QueueCommand run, WatchSessions until the chat's turn has ended, and one
// WatchDocMessages read. Prints one JSON line: send_wait_p50_ms, bare_p50_ms,
// send_wait_ratio (target: at most 1.5).
//   mcp_delegation_bench [ENGINE_PROGRAM] [--rounds=N]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "bench_flags.hpp"
#include "bridge_requests.hpp"

namespace {

using namespace tessarin;
using bench::median;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The chat's row in one WatchSessions item: its status and last completed turn.
struct Row {
  std::string status;
  std::string last_turn;
};
Row row_of(const json::Value& item, const std::string& chat) {
  if (!item.is_array()) return {};
  for (const auto& row : item.as_array()) {
    const json::Value* id = row.find("chatId");
    if (!id || !id->is_string() || id->as_string() != chat) continue;
    const json::Value* status = row.find("status");
    const json::Value* turn = row.find("lastCompletedTurn");
    return {status && status->is_string() ? status->as_string() : "",
            turn && turn->is_string() ? turn->as_string() : ""};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(bench::flag(argc, argv, "--rounds", 30));
  auto program = bench::engine_program(argc, argv);
  auto folder = bench::temp_folder("mcp-delegation-bench");
  bench::Engine engine(program, folder);
  std::uint64_t id = 10;
  auto window = engine.connect(id);
  auto device = bench::slurp(engine.data() / "device-id");
  const std::string cwd = json::write(json::Value((folder / "home").string()));
  for (const std::string chat : {"chat-caller", "chat-worker"})
    if (window->call(id++, "Mutate",
                     R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":)" + cwd +
                         R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})") != R"({"ok":true})")
      bench::die("createChat failed");
  const std::string worker = "chat-worker";

  auto last_turn = [&]() {
    auto w = id++;
    window->send(w, "WatchSessions", "{}");
    auto row = row_of(window->next_item(w), worker);
    window->cancel(w);
    return row.last_turn;
  };
  // One bare turn: the command, the session rows until the turn has ended,
  // and the transcript once.
  int bare_turns = 0;
  auto bare_turn = [&]() {
    const std::string before = last_turn();
    const auto start = Clock::now();
    auto queued = window->call(id++, "QueueCommand",
                               R"({"chatId":")" + worker + R"(","command":{"kind":"run","messageId":"bare-)" +
                                   std::to_string(bare_turns++) + R"(","request":{"prompt":"bare turn","cwd":)" + cwd +
                                   R"(,"sandbox":"workspace-write","harness":"mock"}}})");
    if (queued.find("commandId") == std::string::npos) bench::die("QueueCommand failed: " + queued);
    auto w = id++;
    window->send(w, "WatchSessions", "{}");
    for (;;) {
      auto item = window->next_item(w, std::chrono::seconds(60));
      if (item.is_null()) bench::die("WatchSessions ended");
      auto row = row_of(item, worker);
      if (row.status == "idle" && row.last_turn != before) break;
    }
    window->cancel(w);
    auto t = id++;
    window->send(t, "WatchDocMessages", R"({"chatId":")" + worker + R"("})");
    if (window->next_item(t).is_null()) bench::die("no transcript");
    window->cancel(t);
    return millis(Clock::now() - start);
  };
  bare_turn();  // parks the worker's runtime; not measured

  bench::BridgeRequests bridge(program, folder, engine.port(), "chat-caller");
  auto request = [&](std::string_view method, std::string_view params) {
    auto line = bridge.request(method, params);
    if (line.find(R"("isError":true)") != std::string::npos) bench::die("tool error: " + line);
    return line;
  };
  request("initialize", R"({"protocolVersion":"2025-06-18"})");
  const std::string send = R"({"name":"send_message","arguments":{"chat":")" + worker +
                           R"(","text":"bridge turn","mode":"run","wait":true,"timeout_secs":120}})";
  request("tools/call", send);  // dials the engine; not measured

  std::vector<double> sends, bares;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto line = request("tools/call", send);
    sends.push_back(millis(Clock::now() - start));
    if (line.find(R"(\"outcome\":\"completed\")") == std::string::npos &&
        line.find(R"("outcome":"completed")") == std::string::npos)
      bench::die("the turn did not complete: " + line);
    bares.push_back(bare_turn());
  }

  bridge.stop();
  window->send(id++, "StopEngine", "null");
  engine.wait_stopped();
  std::filesystem::remove_all(folder);

  const double send_ms = median(sends), bare_ms = median(bares);
  std::printf("{\"rounds\":%d,\"send_wait_p50_ms\":%.2f,\"bare_p50_ms\":%.2f,\"send_wait_ratio\":%.3f}\n", rounds,
              send_ms, bare_ms, bare_ms > 0 ? send_ms / bare_ms : 0.0);
  return 0;
}
