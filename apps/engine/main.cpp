// tessarin-engine: the program's entry. Only the first argument counts; it
// picks the mode, and engine mode runs the engine library's background run.
#include <cstdio>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/log/setup.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/version.hpp"
#include "engine/lifetime/settings.hpp"
#include "engine/startup/background_run.hpp"
#include "mcp/bridge/run_bridge.hpp"
#include "mcp/catalogue/families.hpp"

namespace {

// The same line the self-update asks a staged release's program for.
constexpr std::string_view version_line = "tessarin " TESSARIN_VERSION "\n";

// The agents' MCP server: logs only to standard error (standard output
// carries the replies), then serves standard input until it ends.
tessarin::Result<void> run_bridge() {
  using namespace tessarin;
  auto env = env::Environment::from_process();
  log::init_logging(log::LoggingOptions{false, "mcp", true, {}}, env);
  auto data_dir = engine::data_dir_from(env);
  if (!data_dir) return std::unexpected(data_dir.error());
  mcp::BridgeSettings settings{std::move(*data_dir), mcp::trimmed_env(env, "TESSARIN_CHAT_ID"),
                               mcp::trimmed_env(env, "TESSARIN_DEVICE_ID"), engine::ipc_port_from(env)};
  // A bridge serves one agent, and its requests wait on pipes and the
  // engine, not on the processor: one worker keeps them concurrent, and
  // every hand-off between threads would cost a wake-up per line.
  // The tool rows are checked before a line is read, as the engine checks
  // its method table before it serves.
  if (auto rows = mcp::catalogue::check_catalogue(mcp::catalogue::built()); !rows)
    return std::unexpected(rows.error());
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  auto served = rt::block_on(runtime, mcp::run_mcp_bridge(std::move(settings), env, {}, rt::system_clock()));
  if (!served) return std::unexpected(served.error());
  return {};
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
  using namespace tessarin;
  Result<void> result;
  if (first == "mcp") {
    result = run_bridge();
  } else {
    // Engine mode: the background run is the root task of the engine's runtime.
    auto env = env::Environment::from_process();
    auto settings = engine::prepare_engine_mode(env);
    if (!settings) {
      result = std::unexpected(settings.error());
    } else {
      // One worker thread. The engine's tasks wait on sockets, pipes and the
      // blocking pool (where everything slow or blocking runs), not on the
      // processor; with more workers, each handler that leaves work queued
      // wakes a sleeping one to take the reactor, so a call or a streamed
      // line paid a thread wake-up or more at every hop (a paired device's
      // call, an upload chunk, a routed call cost a half to twice as much
      // again).
      rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
      engine::BackgroundOptions options{.env = env, .clock = rt::system_clock()};
      result = rt::block_on(runtime, engine::run_background_engine(std::move(*settings), std::move(options)));
      runtime.shutdown();
    }
  }
  if (result) return 0;
  std::fputs(error_report(result.error()).c_str(), stderr);
  return 1;
}
