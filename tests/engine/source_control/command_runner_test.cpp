// The command runner against real children: output caps per stream, input,
// exit status, a missing program, the time limit on the simulated clock and
// a dropped run (both kill the child's whole group), the environment, and
// the preparation of gh (its PATH, and the confinement of the git it runs).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/source_control/command_runner.hpp"
#include "harness/process/command.hpp"
#include "support/git_repo.hpp"
#include "support/pid_file.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Fixture whose children are real processes while time limits follow the simulated clock. A test
// can therefore pass a limit of many seconds without waiting for it.
struct Runner : test::SimulatedRuntime {
  SystemCommandRunner runner{SystemRunnerOptions{.clock = clock, .env = env::Environment::from_process()}};

  // Without this, writing to a child that has closed its input would end the test process by
  // signal; ignored, the write fails with an error the runner can handle.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // as in the engine

  // Drives one run to its end and removes the task's layer, leaving the runner's own result. If
  // the task itself fails, the EXPECT records it and the caller gets an error of kind Other.
  RunResult run(CommandRequest request) {
    auto handle = start([&, request = std::move(request)]() mutable { return runner.run(std::move(request)); });
    auto result = finish(handle);
    EXPECT_TRUE(result) << "the run's task failed";
    return result ? std::move(*result) : RunResult(std::unexpected(RunError{RunErrorKind::Other}));
  }
};

// The cap holds for stdout and stderr separately and is 1 MiB unless a test sets it.
CommandRequest shell(std::string script, std::size_t cap = 1024 * 1024) {
  return CommandRequest{.program = "/bin/sh", .args = {"-c", std::move(script)}, .max_output_bytes = cap};
}

TEST_F(Runner, EachStreamIsCutAtTheLimitAndReadToItsEnd) {
  struct Case {
    std::size_t out_bytes;
    std::size_t err_bytes;
    std::size_t cap;
  };
  // 100 of 100 bytes is not cut, 101 of 100 is. The last row writes far more than a pipe holds: if
  // the runner stopped reading at the cap, `head` would block and the script would never reach its
  // exit.
  const std::vector<Case> cases = {
      {100, 100, 100}, {101, 0, 100}, {0, 105, 100}, {8193, 8193, 8192}, {5 * 1024 * 1024, 3 * 1024 * 1024, 1024 * 1024},
  };
  for (const auto& c : cases) {
    auto script = "head -c " + std::to_string(c.out_bytes) + " /dev/zero; head -c " + std::to_string(c.err_bytes) +
                  " /dev/zero >&2; exit 0";
    auto out = run(shell(script, c.cap));
    ASSERT_TRUE(out) << script;
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->stdout_bytes.size(), std::min(c.out_bytes, c.cap)) << script;
    EXPECT_EQ(out->stderr_bytes.size(), std::min(c.err_bytes, c.cap)) << script;
    // Strictly greater: output that exactly fills the cap is complete. Only the flag of stdout is
    // checked here.
    EXPECT_EQ(out->stdout_truncated, c.out_bytes > c.cap) << script;
  }
}

TEST_F(Runner, InputIsWrittenAndAChildThatIgnoresItStillEnds) {
  auto echoed = shell("cat");
  // `cat` ends only at the end of its input, so the runner has to close the pipe after the last
  // byte.
  echoed.stdin_bytes = "line one\nline two";
  auto out = run(echoed);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "line one\nline two");

  auto ignored = shell("echo done");
  // 4 MiB does not fit into a pipe, and the child exits without reading, so the write cannot
  // complete. The run must still count as a success and keep the output.
  ignored.stdin_bytes = std::string(4 * 1024 * 1024, 'x');
  out = run(ignored);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes, "done\n");

  // Without input the child reads the null device.
  out = run(shell("wc -c"));
  ASSERT_TRUE(out);
  // Only the first character is compared, which leaves out the newline. The null device ends at
  // once, so `wc` counts 0.
  EXPECT_EQ(out->stdout_bytes.substr(0, 1), "0");
}

TEST_F(Runner, ExitStatusSignalsAndAMissingProgram) {
  // A non-zero exit, like the death by signal below, is still a result with its output, only with
  // `success` false. The error side is for runs that gave no exit status, such as the missing
  // program.
  auto failed = run(shell("echo oops >&2; exit 3"));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->stderr_bytes, "oops\n");
  auto killed = run(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success);

  auto missing = run(CommandRequest{.program = "tessarin-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunErrorKind::Io);
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(Runner, EnvironmentFolderAndTheLaterPairWins) {
  TempDir dir;
  auto request = shell("printf '%s %s' \"$PICK\" \"$(pwd)\"");
  request.env = {{"PICK", "first"}, {"PICK", "second"}};
  // Canonical, so that it matches what `pwd` prints even if the temp folder is reached through a
  // link.
  request.cwd = std::filesystem::canonical(dir.path());
  auto out = run(request);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "second " + request.cwd->string());
}

using test::all_gone_soon;
using test::await_pids;

// A shell that starts a sleeping grandchild and records both pids.
CommandRequest hanging(const std::filesystem::path& pids) {
  // `$$` is the shell and `$!` the sleeper it put in the background. `wait` keeps the shell alive,
  // so both are running when the test acts.
  auto request = shell("sleep 300 & echo $$ $! > '" + pids.string() + "'; wait");
  // Simulated seconds, which pass only when a test advances the clock.
  request.timeout = 20s;
  return request;
}

TEST_F(Runner, TheTimeLimitKillsTheWholeGroup) {
  TempDir dir;
  auto handle = start([&]() { return runner.run(hanging(dir / "pids")); });
  // Waiting for both pids makes sure that the grandchild exists before the clock moves; otherwise
  // the limit could strike a shell that has not started it yet.
  auto pids = await_pids(dir / "pids");
  ASSERT_EQ(pids.size(), 2u);
  // At 19 s the run must still be open; one more second reaches the limit of 20 s exactly, and
  // that is enough to end it.
  clock.advance(19s);
  runtime.run_ready();
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1s);
  auto result = finish(handle);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, RunErrorKind::TimedOut);
  // The sleeper is not a direct child of the runner, so killing the shell alone would leave it
  // running for up to 300 s.
  EXPECT_TRUE(all_gone_soon(pids));
}

TEST_F(Runner, ADroppedRunKillsTheWholeGroup) {
  TempDir dir;
  auto handle = start([&]() { return runner.run(hanging(dir / "pids")); });
  auto pids = await_pids(dir / "pids");
  ASSERT_EQ(pids.size(), 2u);
  // No time passes here: dropping the run must itself bring down the group, without help from the
  // time limit.
  handle.abort();
  (void)finish(handle);
  EXPECT_TRUE(all_gone_soon(pids));
}

// A gh that prints the git configuration it was given.
void write_fake_gh(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // The script prints the GIT_ variables of interest and then its arguments, so a test can read
  // from stdout what gh would have been given.
  std::ofstream(folder / "gh") << "#!/bin/sh\n"
                                  "env | grep -E '^GIT_(CONFIG|OPTIONAL|TERMINAL)' | sort\n"
                                  "printf 'args:%s\\n' \"$*\"\n";
  ::chmod((folder / "gh").c_str(), 0755);
}

TEST_F(Runner, GhIsPreparedAndItsGitConfined) {
  TempDir dir;
  write_fake_gh(dir / "bin");
  test::GitRepo repo;
  // A filter defined in the repository's own config. The filter keys expected below carry its
  // name, `lfs`, so the confinement has to take account of the filters this checkout defines.
  repo.git({"config", "filter.lfs.process", "git-lfs filter-process"});
  repo.git({"config", "filter.lfs.required", "true"});
  SystemCommandRunner prepared{SystemRunnerOptions{
      .clock = clock, .prepare_gh = [&](harness::process::Command& command) {
        // The hook puts the fake gh first on the PATH and keeps the system folders, which its
        // script needs for `env`, `grep` and `sort`.
        command.set_env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
      }, .env = env::Environment::from_process()}};
  CommandRequest request{.program = "gh", .args = {"pr", "view"}, .cwd = repo.root()};
  auto handle = start([&]() { return prepared.run(request); });
  auto result = finish(handle);
  ASSERT_TRUE(result && *result);
  const auto& out = (*result)->stdout_bytes;
  EXPECT_NE(out.find("args:pr view"), std::string::npos) << out;
  EXPECT_NE(out.find("GIT_OPTIONAL_LOCKS=0"), std::string::npos) << out;
  EXPECT_NE(out.find("GIT_TERMINAL_PROMPT=0"), std::string::npos) << out;
  // The "=" in front matches a variable whose whole value starts with the key, whatever number the
  // variable has. `filter.lfs.smudge` is expected although the repository never set it. Only the
  // presence of the keys is checked.
  for (auto key : {"=core.fsmonitor", "=core.hooksPath", "=filter.lfs.process", "=filter.lfs.smudge",
                   "=filter.lfs.required", "=diff.external"})
    EXPECT_NE(out.find(key), std::string::npos) << key << "\n" << out;

  // Without a folder gh runs no git of a checkout: nothing is added.
  request.cwd.reset();
  auto plain = start([&]() { return prepared.run(request); });
  auto plain_result = finish(plain);
  ASSERT_TRUE(plain_result && *plain_result);
  EXPECT_EQ((*plain_result)->stdout_bytes.find("GIT_CONFIG"), std::string::npos);
}

TEST_F(Runner, GhIsFoundOnTheLoginShellsPath) {
  TempDir home;
  write_fake_gh(home / "tools");
  // The login shell reads this file and puts `tools` in front of its PATH. The process's own PATH,
  // set below, has no such folder, so the fake gh can only be found by way of the shell.
  std::ofstream(home / ".profile") << "PATH=\"" << (home / "tools").string() << ":$PATH\"; export PATH\n";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // Built after the setenv calls, since it takes its environment from the process. The fixture's
  // `runner` was built before them.
  SystemCommandRunner login_runner{SystemRunnerOptions{.clock = clock, .env = env::Environment::from_process()}};
  auto handle = start([&]() { return login_runner.run(CommandRequest{.program = "gh", .args = {"version"}}); });
  auto result = finish(handle);
  // On failure the message shows the run's error kind, or -1 if the task itself did not end
  // normally.
  ASSERT_TRUE(result && *result) << (result && !*result ? static_cast<int>((*result).error().kind) : -1);
  EXPECT_NE((*result)->stdout_bytes.find("args:version"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::source_control
