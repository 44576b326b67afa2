// Start-up and stop of the engine program on an empty data folder: the time
// from starting the process to the answer of EngineReady, and from the
// StopEngine call to the process's exit. StopEngine asks for the stop half
// a second after it answers (so the caller sees its answer first); that
// fixed delay is reported apart. Prints one JSON line last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace {

using Clock = std::chrono::steady_clock;
namespace websocket = boost::beast::websocket;

constexpr double stop_delay_ms = 500.0;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
  auto out_path = root / "stdout.txt";

  std::vector<std::string> env_s{"HOME=" + home.string(), "TESSARIN_IPC_PORT=0", "NO_COLOR=1"};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = engine.string();
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()) != 0) return false;
  posix_spawn_file_actions_destroy(&actions);

  static const std::regex line("IPC server listening port=(\\d+)");
  std::smatch m;
  std::string text;
  while (!std::regex_search(text = slurp(out_path), m, line)) {
    if (ms_since(start) > 30'000) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto port = static_cast<unsigned short>(std::stoi(m[1].str()));
  auto token = slurp(home / ".tessarin" / "ipc-token");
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
  int status = 0;
  ::waitpid(pid, &status, 0);
  sample.to_exit = ms_since(stop);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
