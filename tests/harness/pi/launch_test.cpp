// Finding and starting Pi: the program search, the version gate, the
// command line and environment, the MCP bridge folder, and the request
// layer's ids, backlog and exit grace against the scripted fake.
#include <gtest/gtest.h>

#include <sstream>

#include "base/json/members.hpp"
#include "harness/pi/bridge.hpp"
#include "harness/pi/pi_process_fixture.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "harness/pi/requests.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::object;
using testing::parse;

// Runs the adapter's launch and request code against real child processes, which are the scripted
// fake or small shell scripts written to the test's own folder. Program lookup, version refusals
// and response parsing are called directly with tables of inputs. The other tests start a process
// with spawn_rpc and then read from it with next_frame or request. That happens inside one
// coroutine which also owns the process, so what the child leaves behind, such as its input log or
// the bridge folder, is checked after the coroutine has ended.
class PiLaunchTest : public testing::FakePi {};

TEST_F(PiLaunchTest, ExecutableResolution) {
  // The first case points PI_EXECUTABLE here. If the variable were looked at before the explicit
  // path, that case would give an error instead of the program.
  auto missing = (dir / "nowhere/pi").string();
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> explicit_path;
    std::map<std::string, std::string> env;
    std::string expected;  // a path, or the error text
  };
  // The case for an empty PI_EXECUTABLE puts the fake's own folder on PATH, so a lookup that went
  // on to PATH would find a program and fail the case.
  const std::vector<Case> cases = {
      {"the explicit path wins", program, {{"PI_EXECUTABLE", missing}}, program.string()},
      {"a missing explicit path fails", dir / "gone", {}, "harness binary not found: " + (dir / "gone").string() + " does not exist"},
      {"PI_EXECUTABLE names the program", std::nullopt, {{"PI_EXECUTABLE", program.string()}}, program.string()},
      {"an empty PI_EXECUTABLE does not fall back", std::nullopt, {{"PI_EXECUTABLE", ""}, {"PATH", program.parent_path().string()}},
       "harness binary not found:  does not exist"},
      {"nothing found", std::nullopt, {{"PATH", (dir / "empty").string()}},
       "harness binary not found: Pi CLI: install Pi or set PI_EXECUTABLE (the pi-acp adapter is not used)"},
  };
  for (const auto& c : cases) {
    // A case's entries replace the fixture's defaults. The last case needs this: it swaps the
    // system PATH for another folder, so a Pi installed on the test machine is not found.
    PiSettings s(environment(c.env), rt::system_clock());
    s.executable = c.explicit_path;
    auto found = resolve_executable(s);
    EXPECT_EQ(found ? found->string() : found.error().text(), c.expected) << c.name;
  }
}

TEST_F(PiLaunchTest, VersionGate) {
  // 0.85.1 is the lowest accepted version, and its own prerelease sorts below it. 1.9.1 passes
  // although 9 is less than 85, because the major number decides first. A version that is absent
  // or cannot be read is accepted: the gate refuses only what it can tell is too old.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"0.85.0", false}, {"0.85.1", true}, {"0.86.0", true}, {"1.9.1", true},
      {"0.85.1-beta.1", false}, {std::nullopt, true}, {"not a version", true},
  };
  for (const auto& [version, accepted] : cases) {
    auto refusal = version_refusal(version);
    EXPECT_EQ(!refusal.has_value(), accepted) << version.value_or("(none)");
  }
  EXPECT_EQ(version_refusal("0.84.2")->text(), "harness protocol error: Pi 0.84.2 is unsupported; update Pi to 0.85.1 or newer");

  // Through PI_EXECUTABLE the gate applies; through the explicit setting it does not.
  auto old = dir.script("old/pi", std::string("FAKE_PI_VERSION=0.80.0 exec node ") + FAKE_PI + " \"$@\"");
  PiSettings gated(environment({{"PI_EXECUTABLE", old.string()}}), rt::system_clock());
  auto refused = harness::testing::run(spawn_rpc(gated, launch()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "harness protocol error: Pi 0.80.0 is unsupported; update Pi to 0.85.1 or newer");
  PiSettings trusted(environment(), rt::system_clock());
  // This is the script that was just refused, so the two starts differ only in how the program is
  // named.
  trusted.executable = old;
  // The process is dropped inside the task: it holds the runtime's executor.
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await spawn_rpc(trusted, launch());
    EXPECT_TRUE(started) << started.error().text();
  }());
}

// The fake's first frame reports its command line and environment.
json::Value started_frame(PiProcess& process) {
  auto frame = harness::testing::run(next_frame(process));
  EXPECT_TRUE(frame);
  return frame ? *frame : json::Value();
}

TEST_F(PiLaunchTest, CommandLineEnvironmentAndBridgeFolder) {
  auto s = settings();
  s.agent_dir = dir / "agent";
  auto plain = launch();
  plain.extra_args = {"--session", "/s/x.jsonl"};
  // The launch's environment and the agent_dir setting now disagree. The agentDir reported below
  // shows that the launch's entry reaches the child.
  plain.env["PI_CODING_AGENT_DIR"] = "/from/the/caller";
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await spawn_rpc(s, plain);
    EXPECT_TRUE(started);
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so a failed
    // start is recorded by EXPECT and then left by hand.
    if (!started) co_return;
    auto frame = co_await next_frame(**started);
    // Without the project's settings, none of the project's own resources.
    EXPECT_EQ(json::write(*frame->find("argv")), R"(["--mode","rpc","--no-themes","--no-approve","--session","/s/x.jsonl"])");
    EXPECT_EQ(*frame->find("agentDir"), json::Value("/from/the/caller"));
    EXPECT_TRUE(frame->find("mcp")->is_null());
    EXPECT_FALSE((*started)->bridge_dir);
  }());

  auto bridged = launch();
  bridged.project_settings = true;  // Pi's own project trust then decides
  bridged.mcp_server = doc::McpServer{"tessarin", "/usr/bin/tessarin", {"mcp"}, {{"B", "2"}, {"A", "1"}}};
  // Unlike PI_CODING_AGENT_DIR above, this entry of the caller's must lose: the child has to see
  // the description of the server being bridged.
  bridged.env[std::string(bridge_env_var)] = "from the caller";
  // Declared outside the coroutine so that the path outlives the process and its removal can be
  // checked at the end.
  std::filesystem::path folder;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await spawn_rpc(s, bridged);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto frame = co_await next_frame(**started);
    EXPECT_TRUE((*started)->bridge_dir);
    if (!(*started)->bridge_dir) co_return;
    folder = *(*started)->bridge_dir;
    // In the engine's own temporary folder, not the system's.
    EXPECT_EQ(folder.parent_path(), dir / "home" / ".tessarin" / "tmp");
    EXPECT_TRUE(folder.filename().string().starts_with("pi-mcp-")) << folder;
    // The mask drops the set-id and sticky bits, which may come from the parent folder or the
    // system. What remains must be 0700, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    const auto module = folder / bridge_file_name;
    EXPECT_EQ(test::read_file(module), bridge_module_text());
    // With project_settings on, --no-approve is gone from the command line, while --no-themes
    // stays.
    EXPECT_EQ(json::write(*frame->find("argv")), R"(["--mode","rpc","--no-themes","--extension",")" + module.string() + "\"]");
    // The fake reports this as one string, not as an object, so the order of members counts: the
    // variables were given as B, A and must come out as A, B.
    EXPECT_EQ(*frame->find("mcp"), json::Value(R"({"name":"tessarin","command":"/usr/bin/tessarin","args":["mcp"],"env":{"A":"1","B":"2"}})"));
  }());
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the bridge folder goes with its process";
}

TEST_F(PiLaunchTest, StartFailures) {
  auto l = launch();
  // The program is the working fake, so the absent working directory is the only reason for this
  // start to fail.
  l.cwd = dir / "no-such-repo";
  auto missing_cwd = harness::testing::run(spawn_rpc(settings(), l));
  ASSERT_FALSE(missing_cwd);
  EXPECT_EQ(missing_cwd.error().text(), "io: working directory " + l.cwd.string() + " does not exist");
  // Nothing is left behind by a failed bridged start.
  l.mcp_server = doc::McpServer{"tessarin", "x", {}, {}};
  (void)harness::testing::run(spawn_rpc(settings(), l));
  // The iterator's constructor throws when the folder does not exist, so the loop also requires
  // the temporary folder to be there although both starts failed.
  for (const auto& e : std::filesystem::directory_iterator(dir / "home" / ".tessarin" / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("pi-mcp-")) << e.path();
}

TEST_F(PiLaunchTest, RequestsGetTheirResponseAndKeepOtherFramesInOrder) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await spawn_rpc(settings(), launch("confirm"));
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& process = **started;
    // Frames that arrive while a request waits for its own response are put here in order of
    // arrival, so the caller can still handle them.
    std::vector<json::Value> backlog;
    auto state = co_await request(process, object(R"({"type":"get_state"})"), backlog);
    EXPECT_TRUE(state);
    EXPECT_EQ(json::string_member_or_empty(*state, "sessionId"), "fake-session");
    EXPECT_EQ(backlog.size(), 1U);
    if (backlog.size() == 1) EXPECT_EQ(json::string_member_or_empty(backlog[0], "type"), "fake_started");
    // A prompt whose turn asks a dialog: without a sink the dialog is
    // answered "cancelled" while the next request waits.
    backlog.clear();
    auto prompt = co_await request(process, object(R"({"type":"prompt","message":"hi"})"), backlog);
    EXPECT_EQ(json::write(*prompt), R"({"disposition":"started"})");
    auto levels = co_await request(process, object(R"({"type":"get_available_thinking_levels"})"), backlog);
    EXPECT_TRUE(levels);
    std::vector<std::string> types;
    for (const auto& f : backlog) types.push_back(json::string_member_or_empty(f, "type"));
    // The dialog frame is not in the list, because it was answered on the spot instead of being
    // kept.
    EXPECT_EQ(types, (std::vector<std::string>{"agent_start", "message_start"}));
    // Once this is answered, Pi has read every line before it.
    std::vector<json::Value> rest;
    auto last = co_await request(process, object(R"({"type":"get_commands"})"), rest);
    EXPECT_TRUE(last);
  }());
  const auto lines = written();
  ASSERT_GE(lines.size(), 4U);
  // The id is added after the message's own members and counts up from 1 with each request. The
  // dialog answer in the fourth line carries the dialog's id instead.
  EXPECT_EQ(lines[0], R"({"type":"get_state","id":"tessarin-1"})");
  EXPECT_EQ(lines[1], R"({"type":"prompt","message":"hi","id":"tessarin-2"})");
  EXPECT_EQ(lines[2], R"({"type":"get_available_thinking_levels","id":"tessarin-3"})");
  EXPECT_EQ(lines[3], R"({"type":"extension_ui_response","id":"dialog-1","cancelled":true})");
}

TEST(PiResponses, ParseTable) {
  struct Case {
    std::string frame;
    std::string outcome;
  };
  // Only a boolean true is success, so the string "true" fails even with data beside it. Missing
  // data reads as null, and a missing command leaves its place in the error text blank.
  const std::vector<Case> cases = {
      {R"({"type":"response","id":"tessarin-1","success":true,"data":{"a":1}})", R"({"a":1})"},
      {R"({"type":"response","success":true})", "null"},
      {R"({"type":"response","success":"true","data":1})", "harness protocol error: Pi : command failed"},
      {R"({"type":"response","success":false,"command":"set_model"})", "harness protocol error: Pi set_model: command failed"},
      {R"({"type":"response","success":false,"command":"set_model","error":"no such model"})",
       "harness protocol error: Pi set_model: no such model"},
  };
  for (const auto& c : cases) {
    auto got = parse_response(parse(c.frame));
    EXPECT_EQ(got ? json::write(*got) : got.error().text(), c.outcome) << c.frame;
  }
  EXPECT_TRUE(has_id(parse(R"({"id":"m"})"), "m"));
  // An id that is not a string reads as empty, so 5 matches the empty id and not "5". A frame that
  // is no object has no id at all, even if its text equals the one sought.
  EXPECT_TRUE(has_id(parse(R"({"id":5})"), ""));
  EXPECT_FALSE(has_id(parse(R"("m")"), "m"));
}

TEST_F(PiLaunchTest, FramesWrittenBeforeTheExitStillComeThenPiExited) {
  // The script closes its stdout and lives on for 0.3 seconds, so the end of the output and the
  // exit reach the reader as two separate events.
  auto quick = dir.script("quick/pi",
                          "printf '{\"n\":1}\\n{\"n\":2}\\n'; exec 1>&-; sleep 0.3; exit 0");
  auto s = settings();
  // An explicit program skips the version gate, which this script could not answer.
  s.executable = quick;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto started = co_await spawn_rpc(s, launch());
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& process = **started;
    std::vector<std::string> got;
    // Four reads suffice for two frames, the closed stdout and the exit. The bound ends the loop
    // even if the last error never comes.
    for (int i = 0; i < 4; ++i) {
      auto frame = co_await next_frame(process);
      got.push_back(frame ? json::write(*frame) : frame.error().text());
      // The error for the closed stdout does not stop the loop, since the next read is the one
      // that waits for the exit.
      if (!frame && frame.error().text().ends_with("Pi exited")) break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", "harness protocol error: Pi stdout closed",
                                             "harness protocol error: Pi exited"}));
    EXPECT_TRUE(process.exit_deadline);
  }());
}

}  // namespace
}  // namespace tessarin::harness::pi
