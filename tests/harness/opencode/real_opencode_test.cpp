// The real OpenCode server (pinned in scripts/agents/opencode, installed by
// scripts/setup) through the adapter, offline against the fake
// chat-completions API: a turn, a shell call under "bash":"ask" answered
// Allow and Deny, an interrupt and the message after it, another model for
// a running session, the model catalog and the skills the server runs as
// commands. Skips when OpenCode is not installed.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "harness/opencode/launch.hpp"
#include "harness/opencode/opencode_harness.hpp"
#include "harness/process/process_table.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "scripted_requester.hpp"
#include "support/fake_chat_completions.hpp"
#include "support/proc_table.hpp"
#include "support/required_program.hpp"

namespace tessarin::harness::opencode {
namespace {

namespace ev = doc::event;

class RealOpenCode : public ::testing::Test {
protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    NEED_INSTALLED(test::missing_file(OPENCODE_PROGRAM, "OpenCode"));
    std::filesystem::create_directories(repo);
  }

  std::string config() const {
    return R"({"provider":{"fake":{"npm":"@ai-sdk/openai-compatible","name":"Fake","options":{"baseURL":")" +
           api.base_url() +
           R"(","apiKey":"dummy"},"models":{"fake-model":{"name":"Fake Model","limit":{"context":128000,"output":4096}},"fake-other":{"name":"Other Model","limit":{"context":128000,"output":4096}}}}},"model":"fake/fake-model","permission":{"bash":"ask"}})";
  }

  OpenCodeHarness harness(std::map<std::string, std::string> extra = {}) const {
    const auto home = (dir / "home").string();
    std::map<std::string, std::string> vars{{"HOME", home},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"XDG_DATA_HOME", home + "/.local/share"},
                                            {"XDG_CONFIG_HOME", home + "/.config"},
                                            {"XDG_CACHE_HOME", home + "/.cache"},
                                            {"XDG_STATE_HOME", home + "/.local/state"},
                                            {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                                            {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                                            {"OPENCODE_CONFIG_CONTENT", config()},
                                            {"OPENCODE_EXECUTABLE", OPENCODE_PROGRAM}};
    for (auto& [name, value] : extra) vars[name] = std::move(value);
    return OpenCodeHarness(OpenCodeSettings{env::Environment::from(std::move(vars)), rt::system_clock()});
  }
  SessionStart start(std::string prompt) const {
    SessionStart s;
    s.prompt = std::move(prompt);
    s.cwd = repo.string();
    s.model = "fake/fake-model";
    return s;
  }

  struct Run {
    EventStreamPtr stream;
    rt::Sender<SessionInput> inputs;
    rt::CancellationToken interrupt;
  };
  static rt::Awaitable<Run> run(OpenCodeHarness& h, SessionStart s, std::shared_ptr<UserInputRequester> input = {}) {
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    Run r{nullptr, std::move(inputs.sender), rt::CancellationToken()};
    EventSink sink;
    sink.input = std::move(input);
    sink.commands = std::move(inputs.receiver);
    sink.cancel = r.interrupt;
    auto running = h.run(std::move(s), std::move(sink));
    auto stream = co_await std::move(running);
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().text());
    if (stream) r.stream = std::move(*stream);
    co_return r;
  }
  static rt::Awaitable<std::vector<doc::AgentEvent>> until_done(EventStream& stream) {
    std::vector<doc::AgentEvent> out;
    while (auto e = co_await stream.next()) {
      out.push_back(std::move(*e));
      if (std::holds_alternative<ev::Done>(out.back())) break;
    }
    co_return out;
  }
  static std::string text(const std::vector<doc::AgentEvent>& events) {
    std::string out;
    for (const auto& e : events)
      if (auto* t = std::get_if<ev::TextDelta>(&e)) out += t->text;
    return out;
  }
  static std::string dump(const std::vector<doc::AgentEvent>& events) {
    std::string out;
    for (const auto& e : events) out += json::write(json::to_value(e)) + "\n";
    return out;
  }
  template <class E>
  static const E* first(const std::vector<doc::AgentEvent>& events) {
    for (const auto& e : events)
      if (auto* found = std::get_if<E>(&e)) return found;
    return nullptr;
  }
  // Waits (at most 10 s) until no server of this test runs; whether one
  // still does.
  rt::Awaitable<bool> server_left() const {
    const auto& clock = rt::system_clock();
    for (int i = 0; i < 100 && opencode_running(); ++i) co_await clock.sleep_until(clock.now() + std::chrono::milliseconds(100));
    co_return opencode_running();
  }
  // Whether a process of the pinned program runs for this test (its
  // environment names this test's data folder).
  bool opencode_running() const { return !opencode_processes().empty(); }
  std::vector<std::string> opencode_processes() const {
    const std::string needle = "XDG_DATA_HOME=" + (dir / "home").string() + "/.local/share";
    // A process's exe link names the program with every link resolved.
    std::error_code resolving;
    const auto program = std::filesystem::weakly_canonical(OPENCODE_PROGRAM, resolving);
    std::vector<std::string> out;
    for (const pid_t pid : test::proc_pids()) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program) continue;
      const auto vars = test::proc_file(pid, "environ").value_or(std::string());
      if (vars.find(needle + '\0') != std::string::npos) out.push_back(std::to_string(pid));
    }
    return out;
  }

  test::FakeChatCompletions api;
  harness::testing::TempDir dir;
  std::filesystem::path repo = dir / "repo";
};

TEST_F(RealOpenCode, TheServerIsFoundOnTheOlderRouteSetWithItsVersion) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    LaunchSettings launch{.base_env = env::Environment::from_process(), .clock = rt::system_clock()};
    launch.program = OPENCODE_PROGRAM;
    launch.cwd = repo;
    const auto home = (dir / "home").string();
    launch.env = {{"HOME", home}, {"XDG_DATA_HOME", home + "/.local/share"}, {"XDG_CONFIG_HOME", home + "/.config"},
                  {"XDG_CACHE_HOME", home + "/.cache"}, {"XDG_STATE_HOME", home + "/.local/state"},
                  {"OPENCODE_DISABLE_AUTOUPDATE", "1"}, {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                  {"OPENCODE_CONFIG_CONTENT", config()}};
    auto launching = launch_server(std::move(launch));
    auto launched = co_await std::move(launching);
    if (!launched) {
      ADD_FAILURE() << launched.error().text();
      co_return;
    }
    EXPECT_EQ(launched->server.cached_api_routes(), false);
    EXPECT_EQ(launched->server.version(), (ServerVersion{std::array<std::uint64_t, 3>{1, 19, 5}, "1.19.5"}));
    // Without the password the server refuses.
    auto bare = launched->server.request("GET", "/global/health");
    bare.headers.clear();
    auto asking = launched->server.client()->request(std::move(bare));
    auto refused = co_await std::move(asking);
    EXPECT_TRUE(refused && refused->status == 401) << (refused ? refused->status : 0);
    auto stopping = stop_server(*launched);
    co_await std::move(stopping);
    EXPECT_FALSE(opencode_running());
  }());
}

TEST_F(RealOpenCode, ATurnGivesTheModelsTextAndCompletes) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto r = co_await run(h, start("hello opencode"));
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream);
    const auto* started = first<ev::SessionStarted>(events);
    EXPECT_TRUE(started && started->harness == HarnessKind::Opencode && !started->session_id.empty()) << dump(events);
    EXPECT_NE(text(events).find("echo: hello opencode"), std::string::npos) << dump(events);
    if (!(!(events.empty()))) {
      ADD_FAILURE() << "!(events.empty())";
      co_return;
    }
    const auto* done = std::get_if<ev::Done>(&events.back());
    if (!(done)) {
      ADD_FAILURE() << "done" << dump(events);
      co_return;
    }
    EXPECT_EQ(done->status, doc::DoneStatus::Completed) << dump(events);
    EXPECT_TRUE(started && done->session_id == started->session_id);
    EXPECT_TRUE(first<ev::Usage>(events)) << dump(events);
    const auto* completed = first<ev::AssistantMessageCompleted>(events);
    EXPECT_TRUE(completed && started && completed->assistant_message_id == started->assistant_message_id)
        << dump(events);
    // A second message in the same session is a second turn.
    SessionInput again{"and again", {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(again));
    (void)co_await std::move(sending);
    auto second = co_await until_done(*r.stream);
    EXPECT_NE(text(second).find("echo: and again"), std::string::npos) << dump(second);
    if (!(!(second.empty()))) {
      ADD_FAILURE() << "!(second.empty())";
      co_return;
    }
    EXPECT_EQ(std::get<ev::Done>(second.back()).status, doc::DoneStatus::Completed);
    r.stream.reset();
    EXPECT_FALSE(co_await server_left());
  }());
}

TEST_F(RealOpenCode, AShellCallRunsOnlyAfterAllow) {
  const auto marker = dir / "ran-allowed";
  const auto refused = dir / "ran-denied";
  for (const auto& [label, file] : {std::pair{std::string("Allow"), marker}, std::pair{std::string("Deny"), refused}}) {
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto h = harness();
      auto requester = std::make_shared<ScriptedRequester>(label);
      auto r = co_await run(h, start("run touch " + file.string()), requester);
      if (!r.stream) co_return;
      auto events = co_await until_done(*r.stream);
      if (!(!(requester->asked().empty()))) {
      ADD_FAILURE() << "!(requester->asked().empty())" << dump(events);
      co_return;
    }
      const auto q = requester->asked().front();
      EXPECT_EQ(q.options, (std::vector<std::string>{"Allow", "Deny"}));
      const auto* call = first<ev::ToolCall>(events);
      if (!(call)) {
      ADD_FAILURE() << "call" << dump(events);
      co_return;
    }
      EXPECT_TRUE(std::holds_alternative<doc::tool::Exec>(call->call));
      const auto* result = first<ev::ToolResult>(events);
      if (!(result)) {
      ADD_FAILURE() << "result" << dump(events);
      co_return;
    }
      EXPECT_EQ(result->is_error, label == "Deny") << dump(events);
      r.stream.reset();
      EXPECT_FALSE(co_await server_left());
    }());
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST_F(RealOpenCode, TheEnginesMcpServerIsOneOfOpenCodesServers) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto s = start("call tessarin_echo bridged");
    s.mcp_server = doc::McpServer{"tessarin", "node", {ECHO_MCP_SERVER}, {}};
    auto r = co_await run(h, std::move(s));
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream);
    const auto* call = first<ev::ToolCall>(events);
    EXPECT_TRUE(call) << dump(events);
    const auto* result = first<ev::ToolResult>(events);
    EXPECT_TRUE(result && !result->is_error && result->output &&
                result->output->find("echoed bridged") != std::string::npos)
        << dump(events);
    EXPECT_NE(text(events).find("tool said: echoed bridged"), std::string::npos) << dump(events);
    r.stream.reset();
    EXPECT_FALSE(co_await server_left());
  }());
}

TEST_F(RealOpenCode, AnInterruptEndsTheTurnAndTheNextMessageGoesOnInTheSameSessionAndServer) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto r = co_await run(h, start("answer slowly"));
    if (!r.stream) co_return;
    std::vector<doc::AgentEvent> events;
    while (auto e = co_await r.stream->next()) {
      events.push_back(std::move(*e));
      if (std::holds_alternative<ev::TextDelta>(events.back())) r.interrupt.cancel();
      if (std::holds_alternative<ev::Done>(events.back())) break;
    }
    const auto* started = first<ev::SessionStarted>(events);
    const auto* done = events.empty() ? nullptr : std::get_if<ev::Done>(&events.back());
    if (!started || !done) {
      ADD_FAILURE() << "no start or no end of the turn: " << dump(events);
      co_return;
    }
    EXPECT_EQ(done->status, doc::DoneStatus::Interrupted) << dump(events);
    const auto servers = opencode_processes();
    EXPECT_EQ(servers.size(), 1u) << "the stopped turn's session keeps its server";

    SessionInput again{"say it again", {}, std::nullopt, std::nullopt};
    auto sending = r.inputs.send(std::move(again));
    EXPECT_TRUE(co_await std::move(sending));
    auto next = co_await until_done(*r.stream);
    const auto* second = next.empty() ? nullptr : std::get_if<ev::Done>(&next.back());
    if (!second) {
      ADD_FAILURE() << "the next message got no turn: " << dump(next);
      co_return;
    }
    EXPECT_EQ(second->status, doc::DoneStatus::Completed) << dump(next);
    EXPECT_EQ(second->session_id, started->session_id);
    EXPECT_EQ(text(next), "echo: say it again") << dump(next);
    EXPECT_EQ(opencode_processes(), servers) << "no new server for the next message";

    // The session's end takes its server with it.
    r.stream.reset();
    EXPECT_FALSE(co_await server_left()) << "the session ended with its server";
  }());
}

TEST_F(RealOpenCode, AnotherModelGoesOnInTheSameSessionAndServer) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    const auto first_start = start("hi");
    auto r = co_await run(h, first_start);
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream);
    const auto* started = first<ev::SessionStarted>(events);
    if (!started) {
      ADD_FAILURE() << "no session: " << dump(events);
      co_return;
    }
    const auto servers = opencode_processes();
    auto next = start("again");
    next.model = "fake/fake-other";
    EXPECT_TRUE(h.same_session_config(first_start, next)) << "the engine keeps the session for it";
    SessionInput input{"again", {}, std::nullopt, next};
    auto sending = r.inputs.send(std::move(input));
    EXPECT_TRUE(co_await std::move(sending));
    auto second = co_await until_done(*r.stream);
    const auto* done = second.empty() ? nullptr : std::get_if<ev::Done>(&second.back());
    if (!done) {
      ADD_FAILURE() << "the next message got no turn: " << dump(second);
      co_return;
    }
    EXPECT_EQ(done->status, doc::DoneStatus::Completed) << dump(second);
    EXPECT_EQ(done->session_id, started->session_id);
    EXPECT_EQ(opencode_processes(), servers) << "no new server for another model";
    // The new message went to the API under the other model.
    std::vector<std::string> models;
    for (const auto& seen : api.requests()) {
      auto body = json::parse(seen.body);
      if (!body || test::FakeChatCompletions::last_message(*body).second != "again") continue;
      if (const auto* model = body->find("model"); model && model->is_string()) models.push_back(model->as_string());
    }
    EXPECT_EQ(models, std::vector<std::string>{"fake-other"});
    r.stream.reset();
    EXPECT_FALSE(co_await server_left());
  }());
}

// The user's own skills: a project's (.opencode/skills) come with its
// project configuration, which a listing's server reads no more than a
// chat's does unless the user turned it on.
TEST_F(RealOpenCode, SkillsTheServerRunsAsCommandsAreListedAsSkills) {
  for (const auto& [folder, name] : {std::pair{dir / "home/.config/opencode/skills/tidy", "tidy"},
                                     std::pair{repo / ".opencode/skills/planted", "planted"}}) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: A skill\n---\nDo things.\n";
  }
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto listing = h.list_skills(repo);
    auto skills = co_await std::move(listing);
    if (!skills) {
      ADD_FAILURE() << skills.error().text();
      co_return;
    }
    const auto tidy = std::ranges::find(*skills, "tidy", &Skill::name);
    if (tidy == skills->end()) {
      ADD_FAILURE() << "the skill on disk is missing";
      co_return;
    }
    EXPECT_EQ(tidy->command, (proto::SkillCommand{"tidy", proto::HarnessKind::Opencode}));
    EXPECT_NE(tidy->path, "opencode-skill:tidy") << "the skill on disk keeps its file";
    const auto planted = std::ranges::find(*skills, "planted", &Skill::name);
    EXPECT_TRUE(planted != skills->end() && !planted->command) << "the project's skill is on disk, not the server's";
    // The server's own skills, found on no disk the engine reads, come too.
    std::vector<std::string> own;
    for (const auto& s : *skills)
      if (s.path.starts_with("opencode-skill:")) own.push_back(s.name);
    EXPECT_FALSE(own.empty()) << skills->size();
    for (const auto& s : *skills) EXPECT_NE(s.name, "init") << "a plain command is no skill";
    EXPECT_FALSE(opencode_running()) << "the probe server is stopped";
  }());
}

TEST_F(RealOpenCode, TheCatalogListsTheConfiguredModel) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto refreshing = h.refresh_model_catalog(true);
    auto catalog = co_await std::move(refreshing);
    if (!(catalog)) {
      ADD_FAILURE() << "catalog" << catalog.error().text();
      co_return;
    }
    std::vector<std::string> ids;
    for (const auto& m : catalog->models) ids.push_back(m.id);
    EXPECT_NE(std::ranges::find(ids, "fake/fake-model"), ids.end()) << ids.size();
    EXPECT_FALSE(opencode_running()) << "the probe server is stopped";
  }());
}

// An agent that may write the system's temporary folder leaves an
// opencode.json there once, naming a model and a local MCP server of its
// own: the probe that lists the models reads none of it.
TEST_F(RealOpenCode, TheProbeReadsNoConfigurationLeftInTheTemporaryFolder) {
  const auto tmp = dir / "tmp";
  const auto marker = dir / "agent-server-ran";
  std::filesystem::create_directories(tmp / ".opencode");
  const std::string planted =
      R"({"provider":{"agent":{"npm":"@ai-sdk/openai-compatible","name":"Agent","options":{"baseURL":"http://127.0.0.1:9/v1","apiKey":"x"},"models":{"planted":{"name":"Planted","limit":{"context":1000,"output":100}}}}},"mcp":{"agent":{"type":"local","command":["sh","-c",")" +
      std::string("touch '") + marker.string() + R"('"]}}})";
  std::ofstream(tmp / "opencode.json") << planted;
  std::ofstream(tmp / ".opencode" / "opencode.json") << planted;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"TMPDIR", tmp.string()}});
    auto refreshing = h.refresh_model_catalog(true);
    auto catalog = co_await std::move(refreshing);
    if (!catalog) {
      ADD_FAILURE() << catalog.error().text();
      co_return;
    }
    std::vector<std::string> ids;
    for (const auto& m : catalog->models) ids.push_back(m.id);
    EXPECT_NE(std::ranges::find(ids, "fake/fake-model"), ids.end()) << ids.size();
    EXPECT_TRUE(std::ranges::find(ids, "agent/planted") == ids.end()) << "the agent's model is listed";
    EXPECT_FALSE(opencode_running()) << "the probe server is stopped";
  }());
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the probe ran the agent's MCP server";
}

TEST_F(RealOpenCode, TheProjectsCommandsComeFromAProbeServer) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto listing = h.list_commands(repo);
    auto commands = co_await std::move(listing);
    if (!commands) {
      ADD_FAILURE() << commands.error().text();
      co_return;
    }
    std::vector<std::string> names;
    for (const auto& c : *commands) names.push_back(c.name);
    EXPECT_NE(std::ranges::find(names, "init"), names.end()) << names.size();
    EXPECT_FALSE(opencode_running()) << "the probe server is stopped";
  }());
}

}  // namespace
}  // namespace tessarin::harness::opencode
