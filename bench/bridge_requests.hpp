// What the MCP bridge benchmarks share: the median of their samples and a
// bridge child started for a chat with JSON-RPC requests sent one at a time
// (a stopped bridge ends the benchmark). For one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_engine.hpp"
#include "support/mcp_bridge_process.hpp"

namespace tessarin::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct BridgeRequests {
  test::McpBridgeProcess process;
  std::uint64_t next_id = 1;

  BridgeRequests(const std::filesystem::path& program, const std::filesystem::path& folder, std::uint16_t port,
                 const std::string& chat)
      : process(program,
                {{"HOME", (folder / "home").string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"TESSARIN_IPC_PORT", std::to_string(port)},
                 {"TESSARIN_CHAT_ID", chat}},
                folder / "bridge.err") {
    if (!process.started()) die("cannot start the bridge");
  }
  // The reply line.
  std::string request(std::string_view method, std::string_view params) {
    process.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) + R"(,"method":")" + std::string(method) +
                 R"(","params":)" + std::string(params) + "}");
    auto line = process.read_line();
    if (!line) die("the bridge stopped answering:\n" + process.err());
    return *line;
  }
  void stop() {
    process.close_input();
    (void)process.wait();
  }
};

}  // namespace tessarin::bench
