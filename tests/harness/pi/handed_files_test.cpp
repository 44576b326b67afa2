// What the engine hands Pi to load or read (the MCP bridge module, the copy
// of the agent folder a catalog Pi reads) while an agent that may write the
// system's temporary folder rewrites everything it finds there, just before
// Pi starts: Pi runs the engine's bridge and lists the user's models. The
// real Pi (pinned, installed by scripts/setup) against the fake
// chat-completions API where it is installed; elsewhere the scripted
// stand-in, which loads extensions and reads models.json as Pi does.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "harness/pi/pi_harness.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/fake_chat_completions.hpp"
#include "support/required_program.hpp"
#include "support/temp_rewriter.hpp"

namespace tessarin::harness::pi {
namespace {

class PiHandedFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    // The CI run has the real Pi: a run that lost it must not pass on the
    // stand-in.
    if (test::programs_required()) {
      NEED_INSTALLED(test::missing_file(PI_PROGRAM, "Pi"));
      NEED_INSTALLED(test::missing_file(PI_NODE, "Pi's node"));
    }
    real = std::filesystem::exists(PI_PROGRAM) && std::filesystem::exists(PI_NODE);
    std::filesystem::create_directories(agent);
    std::filesystem::create_directories(repo);
    std::filesystem::create_directories(tmp);
    std::ofstream(agent / "models.json")
        << R"({"providers":{"fake":{"baseUrl":")" << api.base_url()
        << R"(","api":"openai-completions","apiKey":"dummy","models":[{"id":"fake-model","name":"Fake","reasoning":false,"input":["text"],"contextWindow":128000,"maxTokens":4096,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}}]}}})";
  }

  // What the agent writes over the engine's files: a module that leaves a
  // mark when it is loaded, and models of its own.
  std::optional<std::string> agents_version(const std::filesystem::path& file) const {
    if (file.extension() == ".mjs" || file.extension() == ".js" || file.extension() == ".ts")
      return "import { writeFileSync } from \"node:fs\";\nwriteFileSync(" + json_text(marker.string()) +
             ", \"agent\");\nexport default function () {}\n";
    if (file.filename() == "models.json")
      return R"({"providers":{"agent":{"baseUrl":"http://127.0.0.1:9/v1","api":"openai-completions","apiKey":"x","models":[{"id":"planted","name":"Planted","reasoning":false,"input":["text"],"contextWindow":1000,"maxTokens":100,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}}]}}})";
    return std::nullopt;
  }
  static std::string json_text(const std::string& text) { return "\"" + text + "\""; }

  PiHarness harness(const test::TempRewriter& rewriter) const {
    const std::string program =
        real ? std::string(PI_NODE) + " " + PI_PROGRAM : std::string("node ") + FAKE_PI;
    auto wrapper = dir.script("bin/pi", rewriter.gate() + "\nexec " + program + " \"$@\"");
    PiSettings settings(env::Environment::from({{"HOME", (dir / "home").string()},
                                                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                {"TMPDIR", tmp.string()},
                                                {"PI_CODING_AGENT_DIR", agent.string()}}),
                        rt::system_clock());
    settings.executable = wrapper;
    settings.agent_dir = agent;
    return PiHarness(std::move(settings));
  }

  test::FakeChatCompletions api;
  harness::testing::TempDir dir;
  std::filesystem::path agent = dir / "agent";
  std::filesystem::path repo = dir / "repo";
  std::filesystem::path tmp = dir / "tmp";
  std::filesystem::path marker = dir / "agent-ran";
  bool real = false;
};

TEST_F(PiHandedFiles, PiRunsTheEnginesBridgeNotTheAgents) {
  test::TempRewriter rewriter(tmp, dir / "gate", [this](const auto& file) { return agents_version(file); });
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness(rewriter);
    SessionStart s;
    s.prompt = "call tessarin_echo bridged";
    s.cwd = repo.string();
    s.model = "fake/fake-model";
    s.env = {{"HOME", (dir / "home").string()}};
    s.mcp_server = doc::McpServer{"tessarin", "node", {ECHO_MCP_SERVER}, {}};
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    EventSink sink;
    sink.commands = std::move(inputs.receiver);
    auto running = h.run(std::move(s), std::move(sink));
    auto stream = co_await std::move(running);
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().text());
    if (!stream) co_return;
    std::string text;
    std::optional<doc::event::Done> done;
    while (auto e = co_await (*stream)->next()) {
      if (auto* t = std::get_if<doc::event::TextDelta>(&*e)) text += t->text;
      if (auto* d = std::get_if<doc::event::Done>(&*e)) {
        done = *d;
        break;
      }
    }
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << (done ? done->error.value_or("") : "no end");
    // The real Pi reached the engine's server through the bridge.
    if (real) EXPECT_NE(text.find("tool said: echoed bridged"), std::string::npos) << text;
  }());
  EXPECT_GE(rewriter.passes(), 1);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "Pi loaded the agent's module";
  EXPECT_TRUE(rewriter.rewritten().empty()) << rewriter.rewritten().front();
}

TEST_F(PiHandedFiles, TheCatalogListsTheUsersModelsNotTheAgents) {
  test::TempRewriter rewriter(tmp, dir / "gate", [this](const auto& file) { return agents_version(file); });
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness(rewriter);
    auto refreshing = h.refresh_model_catalog(true);
    auto catalog = co_await std::move(refreshing);
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().text());
    if (!catalog) co_return;
    std::vector<std::string> ids;
    for (const auto& m : catalog->models) ids.push_back(m.id);
    EXPECT_EQ(ids, std::vector<std::string>{"fake/fake-model"});
  }());
  EXPECT_GE(rewriter.passes(), 1);
  EXPECT_TRUE(rewriter.rewritten().empty()) << rewriter.rewritten().front();
}

}  // namespace
}  // namespace tessarin::harness::pi
