// Starting the built tessarin-engine program from a test (the launcher of
// support/engine_process.hpp, reporting to GoogleTest): its own data
// folder, HOME and port, with its standard output and error in files.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/rpc_client.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::apps::testing {

inline std::filesystem::path engine_binary() { return ::tessarin::test::built_program("tessarin-engine"); }

inline std::string slurp(const std::filesystem::path& p) { return ::tessarin::test::read_file(p); }

// A member of a JSON object as JSON text; "absent" when it has none.
inline std::string member(const json::Value& object, std::string_view key) {
  const auto* v = object.find(key);
  return v ? json::write(*v) : "absent";
}

// A string member of a reply's JSON text (as RpcClient::call gives it);
// "" when it is no object or has no such string.
inline std::string reply_string(const std::string& reply, std::string_view key) {
  auto value = json::parse(reply);
  return value ? json::string_member_or_empty(*value, key) : std::string();
}

// A text as a JSON string, to build params.
inline std::string json_quoted(const std::string& text) { return json::write(json::Value(text)); }

using ::tessarin::test::TempDir;

// One run of the program, its output in `out_dir` (stdout.txt, stderr.txt),
// killed if still running when the object goes. The environment is exactly
// `env` (nothing is inherited), so each test decides HOME and the data
// folder.
class EngineProcess : public ::tessarin::test::EngineProcess {
public:
  EngineProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                const std::filesystem::path& out_dir)
      : ::tessarin::test::EngineProcess(engine_binary(), std::move(args), std::move(env), out_dir / "stdout.txt",
                                        out_dir / "stderr.txt") {
    if (!started()) ADD_FAILURE() << "cannot start " << engine_binary().string() << " (set TESSARIN_TEST_BIN_DIR)";
  }
};

using ::tessarin::test::free_loopback_port;

// A folder with HOME and the data folder of one engine.
struct EngineHome {
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  EngineHome() { std::filesystem::create_directories(home); }
  std::map<std::string, std::string> env() const { return ::tessarin::test::engine_environment(home); }
};

// A client of a started engine with its token, once the engine answers;
// none when it never listened.
inline std::unique_ptr<::tessarin::test::RpcClient> connect_when_ready(EngineProcess& engine, const EngineHome& home) {
  auto port = engine.wait_for_port();
  if (!port) return nullptr;
  std::uint64_t id = 1'000'000;
  return ::tessarin::test::connect_when_ready(
      *port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
}

// A chat's queue and its transcript, each read once on a stream of its own
// (ids taken from `id`), as one text: a message is there when it is queued
// or delivered.
inline std::string queue_and_transcript(::tessarin::test::RpcClient& c, std::uint64_t& id, const std::string& chat) {
  const auto queue = id++;
  const auto transcript = id++;
  c.send(queue, "WatchQueue", R"({"chatId":")" + chat + R"("})");
  c.send(transcript, "WatchDocMessages", R"({"chatId":")" + chat + R"("})");
  auto there = json::write(c.next_item(queue)) + json::write(c.next_item(transcript));
  c.cancel(queue);
  c.cancel(transcript);
  return there;
}

// One engine started in its own home with a client connected, for tests
// that talk to it as the window does. `env` may be changed before start().
struct RunningEngine {
  EngineHome home;
  std::map<std::string, std::string> env = home.env();
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<::tessarin::test::RpcClient> client;
  std::string device;
  std::uint64_t next_id = 10;

  void start() {
    engine = std::make_unique<EngineProcess>(std::vector<std::string>{}, env, home.dir.path());
    client = connect_when_ready(*engine, home);
    ASSERT_TRUE(client) << engine->out() << engine->err();
    device = slurp(home.data / "device-id");
  }
  void stop() {
    client->send(next_id++, "StopEngine", "null");
    EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60))) << "the engine did not stop";
    client.reset();
  }
  std::string call(std::string_view method, const std::string& params) {
    return client->call(next_id++, method, params);
  }
};

}  // namespace tessarin::apps::testing
