// Simulators over the real engine with the fake device hub. refresh_ratio:
// RefreshSimulators through the engine program on loopback while the hub
// lists 500 devices and the fake SDK's emulator 50 AVDs, over its peer in
// the same run: `curl` of the hub's /api/devices with the token plus the
// fake `emulator -list-avds`. start_ratio: ConfigureSimulators on until the
// status says ready, over starting the same fake hub directly and polling
// its /readyz. Prints its figures last as one JSON line.
//
//   simulators_bench [--refreshes=30] [--starts=5] [ENGINE_PROGRAM]
//
// Targets (Release): refresh_ratio at most 2.0, start_ratio at most 1.5.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "support/fake_device_hub.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
namespace json = tessarin::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void script(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// One GET of /readyz over a plain socket: true on a 2xx status line.
bool ready(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      auto n = ::read(fd, buf, sizeof buf - 1);
      ok = n > 12 && std::string(buf, 9) == "HTTP/1.1 " && buf[9] == '2';
    }
  }
  ::close(fd);
  return ok;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The fake hub started directly, as the engine starts it, until /readyz answers.
double direct_start_ms(const std::filesystem::path& entry, const std::filesystem::path& hub_dir) {
  auto port = free_port();
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("FAKE_HUB_DIR", hub_dir.c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    auto port_text = std::to_string(port);
    ::execlp("node", "node", entry.c_str(), "--port", port_text.c_str(), "--host", "127.0.0.1", "--require-token",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!ready(port)) {
    if (ms_since(start) > 30'000) die("the fake hub never answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto ms = ms_since(start);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

std::string status_hub(tessarin::test::RpcClient& c, std::uint64_t& id, std::string* token) {
  auto status = json::parse(c.call(id++, "SimulatorsStatus", "null"));
  if (!status) die("unreadable status");
  if (token)
    if (const auto* e = status->find("endpoint")) *token = e->find("token")->as_string() + " " + e->find("origin")->as_string();
  const auto* hub = status->find("hub");
  return hub && hub->is_string() ? hub->as_string() : "";
}

}  // namespace

int main(int argc, char** argv) {
  const long refreshes = flag(argc, argv, "--refreshes", 30);
  const long starts = flag(argc, argv, "--starts", 5);
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("simulators-bench");
  const auto adapters = folder / "adapters";
  const auto hub_dir = folder / "hub";
  const auto sdk = folder / "sdk";
  const auto entry = tessarin::test::install_fake_hub(adapters);
  std::filesystem::create_directories(hub_dir);
  {
    std::string devices = R"({"emulators":[)";
    for (int i = 0; i < 500; ++i) {
      if (i) devices += ",";
      devices += R"({"id":"emulator-)" + std::to_string(5554 + 2 * i) + R"(","name":"Device )" + std::to_string(i) +
                 R"(","platform":"android","version":"14","booted":)" + (i % 3 ? "false" : "true") + "}";
    }
    std::ofstream(hub_dir / "devices.json") << devices << "]}";
  }
  std::string avds;
  for (int i = 0; i < 50; ++i) avds += "Avd_" + std::to_string(i) + "\\n";
  script(sdk / "platform-tools/adb", "exit 0\n");
  script(sdk / "cmdline-tools/latest/bin/avdmanager", "exit 0\n");
  script(sdk / "emulator/emulator", "[ \"$1\" = -list-avds ] && printf '" + avds + "'\nexit 0\n");

  std::vector<double> start_ms, peer_start_ms, refresh_ms, peer_refresh_ms;
  {
    Engine engine(program, folder / "engine",
                  {{"TESSARIN_ADAPTERS_DIR", adapters.string()},
                   {"FAKE_HUB_DIR", hub_dir.string()},
                   {"ANDROID_HOME", sdk.string()},
                   {"TESSARIN_NO_LOGIN_SHELL", "1"}});
    std::uint64_t id = 10;
    auto window = engine.connect(id);
    for (long i = 0; i < starts; ++i) {
      auto start = Clock::now();
      window->call(id++, "ConfigureSimulators", R"({"enabled":true})");
      while (status_hub(*window, id, nullptr) != "ready") {
        if (ms_since(start) > 30'000) die("the hub never became ready:\n" + tessarin::bench::slurp(folder / "engine/engine.out"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      start_ms.push_back(ms_since(start));
      peer_start_ms.push_back(direct_start_ms(entry, hub_dir));
      if (i + 1 < starts) window->call(id++, "ConfigureSimulators", R"({"enabled":false})");
    }
    std::string endpoint;
    status_hub(*window, id, &endpoint);
    const auto token = endpoint.substr(0, endpoint.find(' '));
    const auto origin = endpoint.substr(endpoint.find(' ') + 1);
    const std::string peer = "curl -s -H 'Authorization: Bearer " + token + "' " + origin + "/api/devices > /dev/null && '" +
                             (sdk / "emulator/emulator").string() + "' -list-avds > /dev/null";
    for (long i = 0; i < refreshes; ++i) {
      auto start = Clock::now();
      auto reply = window->call(id++, "RefreshSimulators", "null");
      refresh_ms.push_back(ms_since(start));
      if (!reply.starts_with(R"({"simulators":[)")) die("refresh failed: " + reply);
      start = Clock::now();
      if (std::system(peer.c_str()) != 0) die("the peer failed: " + peer);
      peer_refresh_ms.push_back(ms_since(start));
    }
    window->send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }
  const double refresh = median(refresh_ms), refresh_peer = median(peer_refresh_ms);
  const double start = median(start_ms), start_peer = median(peer_start_ms);
  std::printf("{\"refresh_ratio\":%.3f,\"refresh_ms\":%.2f,\"refresh_peer_ms\":%.2f,\"start_ratio\":%.3f,"
              "\"start_ms\":%.2f,\"start_peer_ms\":%.2f}\n",
              refresh / refresh_peer, refresh, refresh_peer, start / start_peer, start, start_peer);
  std::filesystem::remove_all(folder);
  return 0;
}
