// tessarin-engine: the program's entry. Only the first argument counts; it
// picks the mode and everything else lives in the engine library.
#include <cstdio>
#include <string_view>

#include "base/error.hpp"
#include "engine/startup/engine_mode.hpp"

namespace {

constexpr std::string_view version_line = "tessarin-engine 0.4.0\n";

tessarin::Result<void> run_bridge() {
  return tessarin::fail("mcp mode is not available in this build: the MCP server is not part of it yet");
}

}  // namespace

int main(int argc, char** argv) {
  tessarin::engine::prepare_process();
  std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (first == "-V" || first == "--version") {
    if (std::fwrite(version_line.data(), 1, version_line.size(), stdout) != version_line.size() ||
        std::fflush(stdout) != 0) {
      std::fputs("failed printing to stdout\n", stderr);
      std::abort();
    }
    return 0;
  }
  if (first == "--noop-browser") return 0;
  auto result = first == "mcp" ? run_bridge() : tessarin::engine::run_engine_mode();
  if (result) return 0;
  std::fputs(tessarin::error_report(result.error()).c_str(), stderr);
  return 1;
}
