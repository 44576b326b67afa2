// The real Pi program (pinned in scripts/agents/pi, installed by
// scripts/setup) through the adapter, offline against the fake
// chat-completions API: a turn, a steer, an interrupt and a resume. Skips
// when Pi is not installed.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "base/json/codec.hpp"
#include "harness/pi/pi_harness.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/fake_chat_completions.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness::pi {
namespace {

// Runs sessions, model listing and command listing through PiHarness and a real Pi process, with
// the model provider played by a local HTTP server. The fixture writes a models.json pointing Pi
// at that server and keeps Pi's home, agent folder and working folder inside one temporary
// directory, so harnesses built one after another in a test share what is on disk. A test calls
// run to start a session, reads its events with until_done, and inspects them with text and first.
// Test bodies are coroutines, so fatal assertions stand outside them and failures inside are
// handled by checking and returning.
class RealPi : public ::testing::Test {
protected:
  void SetUp() override {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default kills the whole
    // test program. Ignored, the write fails with an error that can be reported instead.
    std::signal(SIGPIPE, SIG_IGN);
    NEED_INSTALLED(test::missing_file(PI_PROGRAM, "Pi"));
    NEED_INSTALLED(test::missing_file(PI_NODE, "Pi's node"));
    std::filesystem::create_directories(agent);
    std::filesystem::create_directories(repo);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // Pi starts. The provider key "fake" and the model id "fake-model" together form the
    // "fake/fake-model" that start() asks for.
    std::ofstream(agent / "models.json")
        << R"({"providers":{"fake":{"baseUrl":")" << api.base_url()
        << R"(","api":"openai-completions","apiKey":"dummy","models":[{"id":"fake-model","name":"Fake","reasoning":false,"input":["text"],"contextWindow":128000,"maxTokens":4096,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}}]}}})";
  }

  PiHarness harness() {
    // The exec replaces the shell with node, so signals and the exit status pass straight between
    // the harness and Pi with no shell in between. The quoted "$@" hands over each argument
    // unchanged, even one with spaces.
    auto wrapper = dir.script("bin/pi", std::string("exec ") + PI_NODE + " " + PI_PROGRAM + " \"$@\"");
    PiSettings settings(env::Environment::from({{"HOME", (dir / "home").string()},
                                                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                {"TMPDIR", dir.path().string()},
                                                {"PI_EXECUTABLE", wrapper.string()},
                                                {"PI_CODING_AGENT_DIR", agent.string()}}),
                        rt::system_clock());
    // The same folder as PI_CODING_AGENT_DIR above: the adapter and the Pi process must agree on
    // where models.json and the sessions lie.
    settings.agent_dir = agent;
    return PiHarness(std::move(settings));
  }
  SessionStart start(std::string prompt, std::optional<std::string> resume = std::nullopt) const {
    SessionStart s;
    s.prompt = std::move(prompt);
    s.cwd = repo.string();
    s.model = "fake/fake-model";
    s.resume = std::move(resume);
    s.env = {{"HOME", (dir / "home").string()}};
    return s;
  }

  // The test's ends of a running session. The stream is null when the start failed, so callers
  // check it first. Holding inputs keeps the input channel open for as long as the Run lives.
  struct Run {
    EventStreamPtr stream;
    rt::Sender<SessionInput> inputs;
    rt::CancellationToken interrupt;
  };
  static rt::Awaitable<Run> run(PiHarness& h, SessionStart s) {
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    Run r{nullptr, std::move(inputs.sender), rt::CancellationToken()};
    EventSink sink;
    sink.commands = std::move(inputs.receiver);
    sink.cancel = r.interrupt;
    // The call and the await are separate statements, so the temporaries of the call are gone
    // before the coroutine suspends.
    auto running = h.run(std::move(s), std::move(sink));
    auto stream = co_await std::move(running);
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().text());
    if (stream) r.stream = std::move(*stream);
    co_return r;
  }
  // Collects events up to and including Done, or until the stream ends. Callers read the last
  // event with std::get, which throws if the stream ended on some other event.
  static rt::Awaitable<std::vector<doc::AgentEvent>> until_done(EventStream& stream) {
    std::vector<doc::AgentEvent> out;
    while (auto e = co_await stream.next()) {
      out.push_back(std::move(*e));
      if (std::holds_alternative<doc::event::Done>(out.back())) break;
    }
    co_return out;
  }
  // Joins the text deltas, so checks do not depend on how the reply was cut into pieces.
  static std::string text(const std::vector<doc::AgentEvent>& events) {
    std::string out;
    for (const auto& e : events)
      if (auto* t = std::get_if<doc::event::TextDelta>(&e)) out += t->text;
    return out;
  }
  // Returns a pointer into the given vector, or null when no event has that type. It is valid only
  // while the vector lives, so never pass a temporary and keep the result.
  template <class E>
  static const E* first(const std::vector<doc::AgentEvent>& events) {
    for (const auto& e : events)
      if (auto* found = std::get_if<E>(&e)) return found;
    return nullptr;
  }

  test::FakeChatCompletions api;
  // Must stay ahead of agent and repo: members are initialised in declaration order, and both
  // paths are built from it.
  harness::testing::TempDir dir;
  std::filesystem::path agent = dir / "agent";
  std::filesystem::path repo = dir / "repo";
};

TEST_F(RealPi, ATurnThenAResumeOfTheSameSession) {
  std::string session_id;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto r = co_await run(h, start("hello pi"));
    // A fatal gtest assertion expands to a plain return, which a coroutine does not allow. The
    // failure is already recorded in run, so leaving is enough.
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream);
    const auto* started = first<doc::event::SessionStarted>(events);
    EXPECT_TRUE(started);
    if (started) session_id = started->session_id;
    EXPECT_NE(text(events).find("echo: hello pi"), std::string::npos) << text(events);
    EXPECT_TRUE(first<doc::event::Usage>(events));
    const auto& done = std::get<doc::event::Done>(events.back());
    EXPECT_EQ(done.status, doc::DoneStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(done.session_id, session_id);
  }());
  ASSERT_FALSE(session_id.empty());
  // A later run resumes from the record the first one left.
  harness::testing::run([&]() -> rt::Awaitable<void> {
    // A new harness, so nothing held in memory by the first one can help the resume; it has to
    // work from the files.
    auto h = harness();
    auto r = co_await run(h, start("second", session_id));
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream);
    // A failed restore still completes its turn and reports itself only as an Error event, so the
    // absence of one is what shows that the resume worked.
    EXPECT_FALSE(first<doc::event::Error>(events)) << "no restore notice";
    const auto* started = first<doc::event::SessionStarted>(events);
    EXPECT_TRUE(started && started->session_id == session_id);
    EXPECT_EQ(std::get<doc::event::Done>(events.back()).status, doc::DoneStatus::Completed);
  }());
  // Pi sent the whole conversation the second time.
  auto requests = api.requests();
  ASSERT_FALSE(requests.empty());
  // The second prompt was just "second", so "hello pi" in the last request can only come from the
  // restored conversation.
  EXPECT_NE(requests.back().body.find("hello pi"), std::string::npos);
}

TEST_F(RealPi, TheModelsMcpCallReachesTheServerThroughTheBridge) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    // The prompt names the tool as server and tool joined by an underscore. The event checked
    // below must have it split again, into server "tessarin" and tool "echo".
    auto s = start("call tessarin_echo bridged");
    s.mcp_server = doc::McpServer{"tessarin", "node", {ECHO_MCP_SERVER}, {}};
    auto r = co_await run(h, std::move(s));
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream);
    const auto* call = first<doc::event::ToolCall>(events);
    EXPECT_TRUE(call);
    if (call) {
      const auto* mcp = std::get_if<doc::tool::Mcp>(&call->call);
      EXPECT_TRUE(mcp && mcp->server == "tessarin" && mcp->tool == "echo") << json::write(json::to_value(call->call));
    }
    const auto* result = first<doc::event::ToolResult>(events);
    EXPECT_TRUE(result && result->output == "echoed bridged" && !result->is_error);
    // The model's final text quotes the tool's output, which shows that the result also travelled
    // back to the model and not only to the event stream.
    EXPECT_NE(text(events).find("tool said: echoed bridged"), std::string::npos) << text(events);
    EXPECT_EQ(std::get<doc::event::Done>(events.back()).status, doc::DoneStatus::Completed);
  }());
}

TEST_F(RealPi, AnUnknownSessionStartsAfreshWithANotice) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto r = co_await run(h, start("hi", "no-such-session"));
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream);
    const auto* notice = first<doc::event::Error>(events);
    EXPECT_TRUE(notice);
    if (notice)
      EXPECT_TRUE(notice->message.starts_with("Pi could not restore session no-such-session; starting a new session "
                                              "without the previous context: "))
          << notice->message;
    // The notice is an Error event, yet the turn goes on in the new session and ends as completed.
    EXPECT_EQ(std::get<doc::event::Done>(events.back()).status, doc::DoneStatus::Completed);
  }());
}

TEST_F(RealPi, ModelsAndCommandsComeFromAShortLivedPi) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto refreshing = h.refresh_model_catalog(true);
    auto catalog = co_await std::move(refreshing);
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().text());
    if (catalog) {
      EXPECT_EQ(catalog->source, "live");
      // models.json lists one model, so the catalog has exactly one entry: its id is provider and
      // model id joined by a slash, its label the "name" member.
      EXPECT_EQ(catalog->models.size(), 1U);
      if (!catalog->models.empty()) {
        EXPECT_EQ(catalog->models[0].id, "fake/fake-model");
        EXPECT_EQ(catalog->models[0].label, "Fake");
      }
    }
    auto listing = h.list_commands(repo);
    auto commands = co_await std::move(listing);
    EXPECT_TRUE(commands);
    if (commands) {
      // Only the presence of "compact" is checked, so other commands in the list do not matter.
      bool compact = false;
      for (const auto& c : *commands) compact = compact || c.name == "compact";
      EXPECT_TRUE(compact);
    }
  }());
}

}  // namespace
}  // namespace tessarin::harness::pi
