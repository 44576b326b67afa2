// Agent updates end to end: the engine program in a fresh data folder and
// HOME, a scripted Claude Code (CLAUDE_CODE_EXECUTABLE) whose `update`
// bumps its version, a loopback npm registry and GitHub API, and the
// window's WebSocket client. The harness list, a check, an apply whose
// phases the watch shows up to "current", a dismissal, and a policy "off"
// that keeps its agent dormant across a restart.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using Reply = test::FakeHttpServer::Reply;

struct AgentUpdatesEngine {
  testing::EngineHome home;
  test::FakeHttpServer feeds;
  sfs::path claude = home.dir.path() / "bin" / "claude";
  sfs::path version_file = home.dir.path() / "claude-version";
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> client;
  std::uint64_t id = 10;

  AgentUpdatesEngine() {
    sfs::create_directories(claude.parent_path());
    std::ofstream(version_file) << "2.0.14";
    std::ofstream(claude) << "#!/bin/sh\ncase \"$1\" in\n"
                             "  doctor) echo 'Auto-update channel: latest';;\n"
                             "  update) sleep 0.3; printf 2.1.0 > '" << version_file.string() << "';;\n"
                             "  *) echo \"$(cat '" << version_file.string() << "') (Claude Code)\";;\n"
                             "esac\n";
    ::chmod(claude.c_str(), 0755);
    feeds.set("/@anthropic-ai%2fclaude-code/latest", Reply(200, {}, R"({"version":"2.1.0"})"));
    feeds.set("/repos/openai/codex/releases/latest", Reply(200, {}, R"({"tag_name":"rust-v0.46.0"})"));
  }
  void start() {
    auto env = home.env();
    env["CLAUDE_CODE_EXECUTABLE"] = claude.string();
    env["TESSARIN_AGENT_NPM_REGISTRY"] = feeds.base();
    env["TESSARIN_AGENT_GITHUB_API"] = feeds.base();
    engine = std::make_unique<test::EngineProcess>(testing::engine_binary(), std::vector<std::string>{}, env,
                                                   home.dir.path() / "stdout.txt", home.dir.path() / "stderr.txt");
    ASSERT_TRUE(engine->started());
    auto port = engine->wait_for_port();
    ASSERT_TRUE(port) << engine->out() << engine->err();
    client = test::connect_when_ready(*port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  }
  void stop() {
    (void)client->call(id++, "StopEngine", "{}");
    (void)engine->wait_for(10s);
    client.reset();
    engine.reset();
  }
  json::Value call(std::string_view method, std::string_view params) {
    auto text = client->call(id++, method, params, 60s);
    auto value = json::parse(text);
    EXPECT_TRUE(value) << method << ": " << text;
    return value ? *value : json::Value(text);
  }
  // The state of `kind` in a list of states.
  static json::Value of(const json::Value& list, std::string_view kind) {
    if (!list.is_array()) return json::Value(nullptr);
    for (const auto& s : list.as_array())
      if (s.find("harness")->as_string() == kind) return s;
    return json::Value(nullptr);
  }
  static std::string text(const json::Value& state, std::string_view key) {
    const auto* v = state.is_object() ? state.find(key) : nullptr;
    return v ? json::write(*v) : "absent";
  }
};

TEST(AgentUpdatesE2E, ListCheckApplyDismissAndAPolicyThatSurvivesARestart) {
  AgentUpdatesEngine e;
  e.start();
  auto harnesses = e.call("ListHarnesses", "{}");
  ASSERT_TRUE(harnesses.is_array());
  bool listed = false;
  for (const auto& h : harnesses.as_array()) {
    const auto id = h.find("id")->as_string();
    if (id == "claude-code") listed = h.find("installed")->as_bool();
    // No vendor script address is set and these have no npm plan.
    if (id == "claude-code" || id == "cursor" || id == "devin" || id == "hermes" || id == "antigravity")
      EXPECT_FALSE(h.find("canInstall")->as_bool()) << id;
  }
  EXPECT_TRUE(listed) << json::write(harnesses);

  auto checked = e.call("CheckHarnessUpdates", R"({"harness":"claude-code"})");
  auto claude = AgentUpdatesEngine::of(checked, "claude-code");
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "phase"), R"("available")") << json::write(claude);
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "installedVersion"), R"("2.0.14")");
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "latestVersion"), R"("2.1.0")");
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "channel"), R"("latest")");

  EXPECT_EQ(e.client->call(e.id++, "ApplyHarnessUpdate", "{}"), R"(err: "bad params: harness is required")");
  const auto watch_id = e.id++;
  e.client->send(watch_id, "WatchHarnessUpdates", "{}");
  auto first = e.client->next_item(watch_id);
  EXPECT_EQ(AgentUpdatesEngine::text(AgentUpdatesEngine::of(first, "claude-code"), "phase"), R"("available")");

  auto applied = e.call("ApplyHarnessUpdate", R"({"harness":"claude-code"})");
  EXPECT_EQ(json::write(applied), R"({"ok":true,"version":"2.1.0"})");
  std::vector<std::string> phases;
  auto current = e.client->item_where(watch_id, [&](const json::Value& list) {
    auto phase = AgentUpdatesEngine::text(AgentUpdatesEngine::of(list, "claude-code"), "phase");
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    return phase == R"("current")";
  });
  ASSERT_FALSE(current.is_null()) << ::testing::PrintToString(phases);
  EXPECT_EQ(AgentUpdatesEngine::text(AgentUpdatesEngine::of(current, "claude-code"), "installedVersion"), R"("2.1.0")");
  for (std::string_view must : {R"("waiting-for-idle")", R"("installing")", R"("updated")"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), must), phases.end()) << must << " " << ::testing::PrintToString(phases);

  auto dismissed = e.call("DismissHarnessUpdate", R"({"harness":"codex","version":"0.46.0"})");
  EXPECT_EQ(AgentUpdatesEngine::text(dismissed, "harness"), R"("codex")");
  auto off = e.call("SetHarnessUpdatePolicy", R"({"harness":"codex","policy":"off"})");
  EXPECT_EQ(AgentUpdatesEngine::text(off, "phase"), R"("dormant")");
  EXPECT_EQ(AgentUpdatesEngine::text(off, "policy"), R"("off")");
  e.stop();

  e.start();
  auto after = e.call("CheckHarnessUpdates", "{}");
  auto codex = AgentUpdatesEngine::of(after, "codex");
  EXPECT_EQ(AgentUpdatesEngine::text(codex, "phase"), R"("dormant")") << json::write(after);
  EXPECT_EQ(AgentUpdatesEngine::text(codex, "policy"), R"("off")");
  std::ifstream prefs(e.home.data / "harness-update-prefs.json");
  std::string saved((std::istreambuf_iterator<char>(prefs)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find(R"("codex": "off")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("codex": "0.46.0")"), std::string::npos) << saved;
  e.stop();
}

}  // namespace
}  // namespace tessarin::apps
