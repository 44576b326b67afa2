// Uploads over the real engine: UPLOADS files of the largest size an upload
// may have (33554430 bytes; 8 make 256 MiB) sent to the engine program on
// loopback with UploadChunk in chunks of 60000 base64 characters (45000
// bytes, the size senders use), WINDOW calls in flight, each file committed
// with UploadCommit. Figures: the upload rate over the whole transfer,
// commits included, and the engine's peak resident memory (the files are
// never held whole in memory). Prints its figures last as one JSON line.
//
//   upload_bench [--uploads=8] [--window=32] [ENGINE_PROGRAM]
//
// Targets (Release): upload_mb_per_s at least 200, rss_mb at most 64.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_flags.hpp"
#include "support/base64.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::flag;
namespace json = tessarin::json;

constexpr std::size_t file_bytes = 33'554'430;
constexpr std::size_t chunk_chars = 60'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The engine in its own folder, its output in a file.
struct Engine {
  std::filesystem::path dir;
  pid_t pid = -1;

  Engine(const std::filesystem::path& program, std::filesystem::path folder) : dir(std::move(folder)) {
    std::filesystem::create_directories(dir / "home");
    std::vector<std::string> env_text = {"HOME=" + (dir / "home").string(), "TESSARIN_IPC_PORT=0", "NO_COLOR=1",
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = (dir / "engine.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string program_text = program.string();
    char* argv[] = {program_text.data(), nullptr};
    if (posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, env.data()) != 0)
      die("cannot start " + program_text);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Engine() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::uint16_t port() const {
    static const std::regex line("IPC server listening port=(\\d+)");
    for (int i = 0; i < 3000; ++i) {
      std::smatch m;
      const auto text = slurp(dir / "engine.out");
      if (std::regex_search(text, m, line)) return static_cast<std::uint16_t>(std::stoi(m[1].str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the engine never listened:\n" + slurp(dir / "engine.out"));
  }
  std::filesystem::path data() const { return dir / "home" / ".tessarin"; }
  // Peak resident memory so far, in MiB.
  double peak_rss_mb() const {
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long uploads = std::max(1L, flag(argc, argv, "--uploads", 8));
  const long window = std::max(1L, flag(argc, argv, "--window", 32));
  std::filesystem::path program = std::filesystem::path(argv[0]).parent_path() / "tessarin-engine";
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') program = argv[i];

  std::string text;
  {
    std::mt19937_64 gen(5);
    std::string bytes(file_bytes, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
    text = tessarin::test::base64_of(bytes);
  }
  char folder_template[] = "/tmp/upload-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) die("no temporary folder");
  std::filesystem::path folder = folder_template;
  double seconds = 0;
  double commit_seconds = 0;
  double rss_mb = 0;
  {
    Engine engine(program, folder);
    const auto port = engine.port();
    auto token = slurp(engine.data() / "ipc-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    tessarin::test::RpcClient client(port, token);
    client.on_failure = [](const std::string& what) { die(what); };
    std::uint64_t id = 1;
    for (int i = 0; i < 500 && client.call(id++, "EngineReady", "null") != R"({"ready":true})"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto begin = Clock::now();
    for (long u = 0; u < uploads; ++u) {
      const std::string upload_id = "bench-" + std::to_string(u);
      long in_flight = 0;
      auto answer = [&] {
        auto frame = client.read(std::chrono::seconds(60));
        if (!frame || !frame->find("ok")) die("UploadChunk: " + (frame ? json::write(*frame) : std::string("no answer")));
        --in_flight;
      };
      std::uint64_t seq = 0;
      for (std::size_t at = 0; at < text.size(); at += chunk_chars, ++seq) {
        if (in_flight == window) answer();
        client.send(id++, "UploadChunk",
                    R"({"uploadId":")" + upload_id + R"(","seq":)" + std::to_string(seq) + R"(,"data":")" +
                        text.substr(at, chunk_chars) + "\"}");
        ++in_flight;
      }
      while (in_flight > 0) answer();
      const auto commit_start = Clock::now();
      auto committed = client.call(id++, "UploadCommit", R"({"uploadId":")" + upload_id + R"(","fileName":"f.bin"})",
                                   std::chrono::seconds(60));
      if (!committed.starts_with(R"({"path":)")) die("UploadCommit: " + committed);
      commit_seconds += std::chrono::duration<double>(Clock::now() - commit_start).count();
    }
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    rss_mb = engine.peak_rss_mb();
    client.send(id++, "StopEngine", "null");
    for (int i = 0; i < 500 && engine.pid > 0; ++i) {
      if (::waitpid(engine.pid, nullptr, WNOHANG) == engine.pid) engine.pid = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  const double mb = static_cast<double>(file_bytes) * static_cast<double>(uploads) / (1024.0 * 1024.0);
  std::printf(
      "{\"uploads\":%ld,\"upload_mb\":%.1f,\"seconds\":%.3f,\"commit_seconds\":%.3f,\"upload_mb_per_s\":%.1f,"
      "\"rss_mb\":%.1f}\n",
      uploads, mb, seconds, commit_seconds, mb / seconds, rss_mb);
  return 0;
}
