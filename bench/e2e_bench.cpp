// The engine's main path as the window sees it: the real engine program on
// loopback with the mock agent, one chat watched with WatchDocMessages, and
// TURNS sequential messages sent with QueueMessage. For each message it
// times QueueMessage to the first watch item that shows the agent's reply,
// and the whole turn until the reply is complete. Prints its figures last
// as one JSON line.
//
//   e2e_bench [--turns=200] [ENGINE_PROGRAM]
//
// The program defaults to tessarin-engine beside this benchmark. It runs
// with a temporary HOME and data folder and an ephemeral port. Targets
// (Release): first_item_p99_ms at most 10, turns_per_s at least 100.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_flags.hpp"
#include "support/rpc_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::flag;
namespace json = tessarin::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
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
    const std::string home = "HOME=" + (dir / "home").string();
    std::vector<std::string> env_text = {home, "TESSARIN_IPC_PORT=0", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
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
      int status = 0;
      ::waitpid(pid, &status, 0);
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
};

// What a watch item says of the reply to the message sent last: whether it
// shows an assistant entry that was not there before, and whether that
// entry is complete.
struct ReplyState {
  std::set<std::string> known;
  std::string reply;
  bool complete = false;

  void see(const json::Value& item) {
    for (const char* key : {"reset", "upsert"}) {
      const auto* list = item.find(key);
      if (!list) continue;
      for (const auto& up : list->as_array()) {
        const auto* entry = key == std::string_view("reset") ? &up : up.find("entry");
        const auto* role = entry->find("role");
        const auto id = std::string(entry->find("id")->as_string());
        if (!role || role->as_string() != "assistant" || known.contains(id)) continue;
        reply = id;
        const auto* status = entry->find("status");
        complete = !status || status->as_string() == "complete";
      }
    }
  }
  void next_turn() {
    if (!reply.empty()) known.insert(reply);
    reply.clear();
    complete = false;
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const long turns = std::max(1L, flag(argc, argv, "--turns", 200));
  std::filesystem::path program = std::filesystem::path(argv[0]).parent_path() / "tessarin-engine";
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') program = argv[i];

  char folder_template[] = "/tmp/e2e-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) die("no temporary folder");
  std::filesystem::path folder = folder_template;
  double p50 = 0;
  double p99 = 0;
  double turns_per_s = 0;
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
    const auto device = slurp(engine.data() / "device-id");
    auto made = client.call(id++, "Mutate",
                            R"({"op":"createChat","chatId":"bench","deviceId":")" + device +
                                R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})");
    if (made != R"({"ok":true})") die("createChat: " + made);
    const auto watch = id++;
    client.send(watch, "WatchDocMessages", R"({"chatId":"bench"})");
    ReplyState state;
    state.see(client.next_item(watch));

    auto run_turn = [&](std::vector<double>* first_items) {
      state.next_turn();
      const auto sent = Clock::now();
      auto queued = client.call(id++, "QueueMessage", R"({"chatId":"bench","text":"a short one"})");
      if (queued.empty() || queued[0] != '{') die("QueueMessage: " + queued);
      bool first = false;
      while (!state.complete) {
        auto item = client.next_item(watch);
        if (item.is_null()) die("the watch went quiet");
        state.see(item);
        if (!first && !state.reply.empty()) {
          first = true;
          if (first_items)
            first_items->push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
      }
    };
    // The first turn starts the chat's runtime and opens everything.
    for (int i = 0; i < 3; ++i) run_turn(nullptr);
    std::vector<double> first_items;
    const auto begin = Clock::now();
    for (long t = 0; t < turns; ++t) run_turn(&first_items);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    p50 = percentile(first_items, 0.50);
    p99 = percentile(first_items, 0.99);
    turns_per_s = static_cast<double>(turns) / seconds;
    client.send(id++, "StopEngine", "null");
    for (int i = 0; i < 500 && engine.pid > 0; ++i) {
      if (::waitpid(engine.pid, nullptr, WNOHANG) == engine.pid) engine.pid = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("{\"turns\":%ld,\"first_item_p50_ms\":%.3f,\"first_item_p99_ms\":%.3f,\"turns_per_s\":%.1f}\n", turns,
              p50, p99, turns_per_s);
  return 0;
}
