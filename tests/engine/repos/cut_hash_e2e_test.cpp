// A `GetCheckoutDiff` dropped while one of its gits (a diff, or the status
// after it) hashes a large tracked `deps/yarn.lock` with uncommitted
// content, in a repository and in its submodule, over the engine program:
// asked by the window, which goes, and by a read-only agent's session with
// its own credential, whose connection goes. The file is the user's, not a
// lock of git's: it stays, with its uncommitted content.
//
// The agent's chat works in the plain folder holding both checkouts, so
// that no watch of a chat's checkout captures either of them beside the
// call: the git frozen is one the engine started in the checkout, which
// only the call's are.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/git/tracked_lock_files.hpp"
#include "rpc/ipc_auth.hpp"
#include "support/eventually.hpp"
#include "support/fake_quindesk.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;

enum class Asker { window, agent };

struct CutHash : ::testing::Test {
  apps::testing::EngineHome home;
  // The chat's folder: no checkout itself.
  std::filesystem::path work = home.dir.path() / "work";
  testing::TrackedLockFiles files{work};
  test::FakeQuindesk quindesk;
  std::filesystem::path threads = home.dir.path() / "threads.jsonl";
  std::unique_ptr<apps::testing::EngineProcess> engine;
  std::uint16_t port = 0;
  std::uint64_t id = 10;

  void SetUp() override {
    auto env = home.env();
    env["CODEX_EXECUTABLE"] = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py";
    env["FAKE_THREAD_LOG"] = threads.string();
    for (const auto& [name, value] : quindesk.env()) env[name] = value;
    // The session, and so its credential, lasts the test.
    env["TESSARIN_SESSION_IDLE_MS"] = "600000";
    engine = std::make_unique<apps::testing::EngineProcess>(std::vector<std::string>{}, env, home.dir.path());
    auto bound = engine->wait_for_port();
    ASSERT_TRUE(bound) << engine->out() << engine->err();
    port = *bound;
  }
  void TearDown() override {
    auto window = connect();
    if (window) window->send(id++, "StopEngine", "null");
    EXPECT_TRUE(engine->wait_for(60s)) << engine->err();
  }

  std::unique_ptr<test::RpcClient> connect() {
    return test::connect_when_ready(port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  }

  // The credential the engine gave a read-only Codex chat's session in the
  // folder holding the checkouts (its MCP server's entry, as the session
  // started it).
  std::optional<std::string> agents_credential(test::RpcClient& window) {
    const std::string device = test::read_file(home.data / "device-id");
    const std::string folder = json_quoted(std::filesystem::canonical(work).string());
    EXPECT_EQ(window.call(id++, "Mutate",
                          R"({"op":"createChat","chatId":"reader","deviceId":")" + device + R"(","cwd":)" + folder +
                              R"(,"config":{"harness":"codex","sandbox":"read-only"}})"),
              R"({"ok":true})");
    auto queued = window.call(id++, "QueueCommand",
                              R"({"chatId":"reader","command":{"kind":"run","messageId":"m-1","request":{"prompt":"hi","cwd":)" +
                                  folder + R"(,"sandbox":"read-only","harness":"codex"}}})");
    EXPECT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
    std::string file;
    EXPECT_TRUE(test::eventually([&] {
      const auto text = test::read_file(threads);
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        auto params = json::parse(text.substr(at, end - at));
        const auto* config = params ? params->find("config") : nullptr;
        const auto* env = config ? config->find("mcp_servers.tessarin.env") : nullptr;
        const auto* chat = env ? env->find("TESSARIN_CHAT_ID") : nullptr;
        const auto* named = env ? env->find("TESSARIN_IPC_TOKEN_FILE") : nullptr;
        if (chat && chat->is_string() && chat->as_string() == "reader" && named && named->is_string())
          file = named->as_string();
      }
      return !file.empty();
    }));
    if (file.empty()) return std::nullopt;
    auto token = rpc::ipc_auth::read_token_file(file);
    if (!token) return std::nullopt;
    return *token;
  }
};

TEST_F(CutHash, ADiffDroppedWhileGitHashesATrackedLockFileLeavesTheFileAndItsChanges) {
  auto window = connect();
  ASSERT_TRUE(window) << engine->err();
  const auto credential = agents_credential(*window);
  ASSERT_TRUE(credential) << engine->err();
  // The turn's own gits done: none but the asked call's hashes the file.
  ASSERT_TRUE(test::eventually(
      [&] { return !testing::gits_run_in(files.repo) && !testing::gits_run_in(files.submodule); }));
  for (const auto asker : {Asker::window, Asker::agent}) {
    for (const auto& checkout : {files.repo, files.submodule}) {
      for (const std::string command : {"diff", "status"}) {
        SCOPED_TRACE(fmt::format("{}'s diff, dropped while git {} hashes in {}",
                                 asker == Asker::window ? "the window" : "the agent", command, checkout.string()));
        auto asking = asker == Asker::window ? connect() : std::make_unique<test::RpcClient>(port, *credential);
        ASSERT_TRUE(asking);
        asking->send(id++, "GetCheckoutDiff", R"({"cwd":)" + json_quoted(checkout.string()) + "}");
        const auto until = std::chrono::steady_clock::now() + 120s;
        const auto hashing = testing::caught_hashing(
            checkout / "deps" / "yarn.lock", checkout, command, engine->pid(), [] { std::this_thread::sleep_for(1ms); },
            [&] { return std::chrono::steady_clock::now() > until; });
        ASSERT_TRUE(hashing) << "no git was seen hashing the file\n" << engine->err();
        asking.reset();
        const bool ended = test::eventually([&] { return !testing::gits_run_in(checkout); });
        EXPECT_TRUE(ended) << engine->err();
        if (!ended) ::kill(*hashing, SIGCONT);
        EXPECT_TRUE(files.kept(checkout));
        files.restore(checkout);
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::git
