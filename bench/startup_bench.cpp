// Start-up and stop of the engine program on an empty data folder: the time
// from starting the process to the answer of EngineReady, and from the
// StopEngine call to the process's exit. StopEngine asks for the stop half
// a second after it answers (so the caller sees its answer first); that
// fixed delay is reported apart. Prints one JSON line last.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "support/engine_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace websocket = boost::beast::websocket;

constexpr double stop_delay_ms = 500.0;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Sample {
  double to_ready = 0;
  double to_exit = 0;
};

bool run_once(const std::filesystem::path& engine, Sample& sample) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-bench-XXXXXX").string();
  std::filesystem::path root = ::mkdtemp(pattern.data());
  auto home = root / "home";
  std::filesystem::create_directories(home);

  auto start = Clock::now();
  tessarin::test::EngineProcess process(engine, {},
                                        {{"HOME", home.string()}, {"TESSARIN_IPC_PORT", "0"}, {"NO_COLOR", "1"}},
                                        root / "stdout.txt", "/dev/null");
  if (!process.started()) return false;
  // Looked for often: the time to the listening line is part of the figure.
  auto listening = process.wait_for_port(std::chrono::seconds(30), std::chrono::microseconds(200));
  if (!listening) return false;
  auto port = *listening;
  auto token = tessarin::test::engine_file_text(home / ".tessarin" / "ipc-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(boost::beast::http::field::authorization, "Bearer " + token);
  }));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  auto call = [&](const std::string& frame) {
    ws.write(boost::asio::buffer(frame));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  };
  if (call(R"({"id":1,"method":"EngineReady"})").find(R"("ready":true)") == std::string::npos) return false;
  sample.to_ready = ms_since(start);

  auto stop = Clock::now();
  if (call(R"({"id":2,"method":"StopEngine"})").find(R"("ok":true)") == std::string::npos) return false;
  const int status = process.wait();
  sample.to_exit = ms_since(stop);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  auto engine = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessarin-engine";
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<double> ready, exit;
  for (int i = 0; i < runs; ++i) {
    Sample s;
    if (!run_once(engine, s)) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    ready.push_back(s.to_ready);
    exit.push_back(s.to_exit);
    std::printf("run %d: ms_to_ready=%.1f ms_to_exit=%.1f\n", i, s.to_ready, s.to_exit);
  }
  auto to_exit = median(exit);
  std::printf(
      "{\"runs\":%d,\"ms_to_ready\":%.1f,\"ms_to_exit\":%.1f,\"stop_delay_ms\":%.0f,\"ms_to_exit_after_stop_delay\":%.1f}\n",
      runs, median(ready), to_exit, stop_delay_ms, to_exit - stop_delay_ms);
  return 0;
}
