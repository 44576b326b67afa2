// The agent command runner against real children (`sh` scripts): what a run
// answers, the error line of a failure, the output limit, and that a
// timeout or the end of a run leaves nothing of the program's group alive.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/task.hpp"
#include "engine/agent_updates/agent_command.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using namespace std::chrono_literals;

struct AgentCommandRun : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  test::TempDir dir;

  std::filesystem::path script(std::string_view name, std::string_view body) {
    auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // The process's variables, the login shell's left out: it is captured
  // once per process and would reach the program searches of later tests.
  static env::Environment process_env() {
    std::map<std::string, std::string> vars;
    for (auto& [name, value] : env::Environment::from_process().entries()) vars[name] = value;
    vars["TESSARIN_NO_LOGIN_SHELL"] = "1";
    return env::Environment::from(std::move(vars));
  }
  CommandOutcome run(AgentCommand command, env::Environment env = process_env()) {
    auto ran = rt::block_on(runtime, run_agent_command(std::move(command), std::move(env), rt::system_clock()));
    return ran ? *ran : CommandOutcome(std::unexpected("task: " + ran.error().message()));
  }
};

TEST_F(AgentCommandRun, OutcomeByWhatTheProgramDid) {
  const std::string long_line(500, 'x');
  const struct {
    std::string_view name, body;
    CommandOutcome expected;  // "{}" stands for the program's path
  } cases[] = {
      {"stdout", "echo '  2.0.14 (Claude Code)  '", "2.0.14 (Claude Code)"},
      {"stderr-only", "echo 'codex-cli 0.46.0' >&2", "codex-cli 0.46.0"},
      {"both", "echo out; echo err >&2", "out"},
      {"silent", "exit 0", ""},
      {"no-color", "printf %s \"$NO_COLOR\"", "1"},
      {"invalid-utf8", "printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"meaningful-line", "printf '\\n\\n  \\342\\234\\227  \\nError: network unreachable\\nmore\\n' >&2; exit 1",
       std::unexpected("{} exited with exit status: 1: Error: network unreachable")},
      {"stdout-when-stderr-empty", "echo 'update failed'; exit 3",
       std::unexpected("{} exited with exit status: 3: update failed")},
      {"nothing-meaningful", "echo '---' >&2; exit 2", std::unexpected("{} exited with exit status: 2")},
      {"long-line", "printf '%0500d' 0 | tr 0 x >&2; exit 1",
       std::unexpected("{} exited with exit status: 1: " + long_line.substr(0, 300) + "…")},
      {"token-masked", "echo 'auth failed: Bearer sk-abcdefghijklmnopqrstuvwx' >&2; exit 1",
       std::unexpected("{} exited with exit status: 1: auth failed: Bearer [REDACTED]")},
      {"signal", "kill -9 $$", std::unexpected("{} exited with signal: 9")},
  };
  for (const auto& c : cases) {
    const auto path = script(c.name, c.body);
    auto expected = c.expected;
    if (!expected) {
      auto text = expected.error();
      text.replace(text.find("{}"), 2, path.string());
      expected = std::unexpected(text);
    }
    EXPECT_EQ(run({.timeout = 20s, .program = path}), expected) << c.name;
  }
}

TEST_F(AgentCommandRun, ArgumentsAndEnvironmentInOrderWithoutEngineVariables) {
  ::setenv("TESSARIN_ENGINE_SECRET_SETTING", "leak", 1);
  const auto path = script("args", "printf '%s|' \"$@\" \"$NO_COLOR\" \"$A\" \"${TESSARIN_ENGINE_SECRET_SETTING-unset}\"");
  EXPECT_EQ(run({.timeout = 20s, .program = path, .args = {"--version", "a b"},
                 .env = {{"A", "1"}, {"NO_COLOR", "0"}, {"A", "2"}}}),
            "--version|a b|0|2|unset|");
  ::unsetenv("TESSARIN_ENGINE_SECRET_SETTING");
}

TEST_F(AgentCommandRun, StartFailures) {
  const auto missing = dir.path() / "nope";
  auto got = run({.timeout = 20s, .program = missing});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not run " + missing.string() + ": ")) << got.error();
  const auto plain = dir.path() / "plain";
  std::ofstream(plain) << "not a program";
  got = run({.timeout = 20s, .program = plain});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not run " + plain.string() + ": ")) << got.error();
}

TEST_F(AgentCommandRun, KeepsOnlyTheLastMegabyteOfEachStream) {
  // 5 MiB of "a", then a final marker line.
  const auto path = script("big", "head -c 5242880 /dev/zero | tr '\\0' a; echo; echo tail-marker");
  auto got = run({.timeout = 20s, .program = path});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ends_with("tail-marker"));
  EXPECT_LE(got->size(), kept_output_bytes);
  EXPECT_GE(got->size(), kept_output_bytes - 2);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(AgentCommandRun, TimeoutAndEndOfRunKillTheWholeGroup) {
  const auto pid_file = dir.path() / "sleeper.pid";
  // A background child that keeps the pipes open: the run lasts to the
  // deadline, on the simulated clock.
  const auto holder = script("holder", "sleep 60 & echo $! > " + pid_file.string() + "; echo started");
  rt::SimClock clock;
  auto task = rt::spawn(runtime.executor(), run_agent_command({.timeout = 20s, .program = holder},
                                                              process_env(), clock));
  // The shell makes the file before it writes the pid: wait for the pid.
  for (int i = 0; i < 1000 && !(read_pid(pid_file) > 0 && clock.pending_timers() == 1); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(task.is_finished());
  clock.advance(20s);
  auto got = rt::block_on(runtime, task.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, CommandOutcome(std::unexpected(holder.string() + " timed out")));
  const auto held = read_pid(pid_file);
  ASSERT_GT(held, 0);
  for (int i = 0; i < 200 && alive(held); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(held)) << "the background child is killed with the group";

  // A background child that lets go of the pipes: the run ends at once, and
  // the child still goes with the group.
  std::filesystem::remove(pid_file);
  const auto detached = script("detached",
                               "sleep 60 >/dev/null 2>&1 & echo $! > " + pid_file.string() + "; echo done");
  EXPECT_EQ(run({.timeout = 20s, .program = detached}), "done");
  const auto left = read_pid(pid_file);
  ASSERT_GT(left, 0);
  for (int i = 0; i < 200 && alive(left); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(left));
}

TEST_F(AgentCommandRun, FailureIsLoggedWithTheMaskedTail) {
  auto& logs = test::LogCapture::instance();
  logs.clear();
  const auto path = script("noisy", "printf '%05000d' 0 | tr 0 y >&2; echo ' token=ghp_abcdefghijklmnopqrstuvwxyz0123456789' >&2; exit 4");
  EXPECT_FALSE(run({.timeout = 20s, .program = path}));
  auto lines = logs.lines_with("agent CLI command failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("status=exit status: 4"), std::string::npos);
  EXPECT_EQ(lines[0].find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(std::string(4001, 'y')), std::string::npos) << "at most 4000 characters";
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
