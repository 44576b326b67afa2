/*
 * Checks how one program is picked among several installs, and how its version is probed and
 * remembered. The programs are small shell scripts in a scratch folder that append a line to a log
 * on each run, so counting lines tells whether a result came from a run or from the cache. The
 * search tests hand their folder lists straight to the search, which keeps the machine's own PATH
 * out. The probe tests mostly move a test clock forward by hand, so the retry waits of 30 and 60
 * seconds cost no real time.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/process/process_table.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::npm_tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A file that does not exist counts as 0 lines, because the first read fails. A test can therefore
// ask for the count before anything has run.
int count_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A fake agent program that logs each run and prints `output`.
std::filesystem::path program(const TempDir& tmp, const std::string& rel, const std::string& output,
                              const std::string& extra = "") {
  // The run is logged before `extra`, so a program that is slow to answer is counted as soon as it
  // starts. The output stands in single quotes so the shell leaves "agent (2.0.0)" alone, and it
  // must not contain a single quote itself.
  return tmp.script(rel, "echo \"$0\" >> " + (tmp / "runs").string() + "\n" + extra + "echo '" + output + "'");
}

// Searches for a program named "agent" in folders a test lists, with one cache for the whole test.
class FindExecutable : public ::testing::Test {
protected:
  TempDir tmp;
  // Has to stay above the cache, which is built with it.
  testing::SteppingClock clock;
  executable::ExecutableCache cache{clock, testing::process_env()};
  std::optional<std::filesystem::path> find(const SearchInputs& in, const std::vector<std::filesystem::path>& extra = {}) {
    return find_executable_in("agent", extra, in, cache);
  }
  int runs() { return count_lines(tmp / "runs"); }
};

// The order is the engine's PATH, the login shell's PATH, the extra candidates, then the managers'
// folders. When the engine's PATH holds only system folders, the login shell's PATH moves to the
// front.
TEST_F(FindExecutable, CandidateOrderPutsLoginShellFirstForSystemOnlyPath) {
  // The empty entry between the two colons is dropped and does not stand for the current folder.
  SearchInputs in{"/usr/bin::/bin", "/home/u/bin", {"/mgr/bin"}};
  EXPECT_EQ(executable_candidates("agent", {"/extra/agent"}, in),
            (std::vector<std::filesystem::path>{"/home/u/bin/agent", "/usr/bin/agent", "/bin/agent",
                                                "/extra/agent", "/mgr/bin/agent"}));
  // One folder outside the system ones is enough to put the engine's PATH first again.
  in.engine_path = "/opt/x:/usr/bin";
  EXPECT_EQ(executable_candidates("agent", {}, in).front(), "/opt/x/agent");
}

// With one candidate there is nothing to compare, so the search saves the time of starting it.
TEST_F(FindExecutable, SingleCandidateIsNotRun) {
  auto only = program(tmp, "a/agent", "agent 1.0.0");
  EXPECT_EQ(find({(tmp / "a").string(), std::nullopt, {}}), only);
  EXPECT_EQ(runs(), 0);
}

// b and c both report 2.0.0 in different spellings, and b wins because it is listed earlier. All
// three have to run once before that can be known.
TEST_F(FindExecutable, NewestVersionWinsAndTiesKeepTheEarlier) {
  auto a = program(tmp, "a/agent", "agent 1.0.0");
  auto b = program(tmp, "b/agent", "agent v2.0.0");
  auto c = program(tmp, "c/agent", "agent (2.0.0)");
  auto path = (tmp / "a").string() + ":" + (tmp / "b").string() + ":" + (tmp / "c").string();
  EXPECT_EQ(find({path, std::nullopt, {}}), b);
  EXPECT_EQ(runs(), 3);
  // Cached: a second search runs nothing.
  EXPECT_EQ(find({path, std::nullopt, {}}), b);
  EXPECT_EQ(runs(), 3);
}

// The quiet program comes first in the order, yet 0.1.0 beats it: any version ranks above none.
// With two quiet programs the order decides again.
TEST_F(FindExecutable, ProgramWithoutVersionOnlyWinsWhenNothingElseHasOne) {
  auto quiet = program(tmp, "a/agent", "no version here");
  auto versioned = program(tmp, "extra/agent", "0.1.0");
  EXPECT_EQ(find({(tmp / "a").string(), std::nullopt, {}}, {versioned}), versioned);
  auto quiet2 = program(tmp, "b/agent", "still nothing");
  EXPECT_EQ(find({(tmp / "a").string() + ":" + (tmp / "b").string(), std::nullopt, {}}), quiet);
}

TEST_F(FindExecutable, SkipsNonExecutablesDanglingLinksAndFolders) {
  // Without the execute bit this must not count. Its 9.9.9 would otherwise win over the 1.0.0
  // added later.
  tmp.write("a/agent", "#!/bin/sh\necho 9.9.9\n", 0644);
  std::filesystem::create_directories(tmp / "b/agent");
  std::filesystem::create_directories(tmp / "c");
  // A link whose target does not exist, so the name is there but no program is behind it.
  std::filesystem::create_symlink(tmp / "missing", tmp / "c/agent");
  auto path = (tmp / "a").string() + ":" + (tmp / "b").string() + ":" + (tmp / "c").string();
  EXPECT_EQ(find({path, std::nullopt, {}}), std::nullopt);
  auto good = program(tmp, "d/agent", "1.0.0");
  EXPECT_EQ(find({path, std::nullopt, {tmp / "d"}}), good);
}

// Candidates are compared by the file they lead to, so a link and its target count once. The
// result keeps the link's own path.
TEST_F(FindExecutable, SameFileThroughTwoPathsIsOneCandidate) {
  auto real = program(tmp, "real/agent", "1.0.0");
  std::filesystem::create_directories(tmp / "links");
  std::filesystem::create_symlink(real, tmp / "links/agent");
  auto path = (tmp / "links").string() + ":" + (tmp / "real").string();
  EXPECT_EQ(find({path, std::nullopt, {}}), tmp / "links/agent") << "the path as listed, first one kept";
  EXPECT_EQ(runs(), 0) << "one distinct file: no probe";
}

// Standard output is preferred, and standard error is read when the other gives no version. A
// failing exit code discards a version that was printed: 3.0.0 with exit 1 gives nothing.
TEST(VersionProbe, StreamsAndFailures) {
  TempDir tmp;
  testing::SteppingClock clock;
  executable::ExecutableCache cache(clock, testing::process_env());
  auto on_stderr = tmp.script("stderr-only", "echo 'v4.5.6' >&2");
  auto both = tmp.script("both", "echo 'err 2.0.0' >&2; echo 'out 1.0.0'");
  auto failing = tmp.script("failing", "echo 3.0.0; exit 1");
  EXPECT_EQ(cache.probe_version(on_stderr), SemVer::parse("4.5.6"));
  EXPECT_EQ(cache.probe_version(both), SemVer::parse("1.0.0"));
  EXPECT_EQ(cache.probe_version(failing), std::nullopt);
  EXPECT_EQ(cache.probe_version(tmp / "missing"), std::nullopt);
}

TEST(VersionProbe, HangingProgramFailsAndIsRetriedAfterThirtySeconds) {
  TempDir tmp;
  auto pids = tmp / "pids";
  // `exec` replaces the shell with sleep under the same process id, so the id written to the file
  // is that of the process that hangs.
  auto hang = tmp.script("hang", "echo $$ >> " + pids.string() + "\nexec sleep 1000");
  // Each 10 ms poll lets 1 ms of real time pass: the 5 seconds are simulated.
  testing::SteppingClock clock{1ms};
  executable::ExecutableCache cache(clock, testing::process_env());
  EXPECT_EQ(cache.probe_version(hang), std::nullopt);
  EXPECT_EQ(count_lines(pids), 1);
  // 29 seconds are still inside the wait and the failure is answered from the cache. The 2 seconds
  // added below pass the 30, and the program is started again.
  clock.advance(29s);
  EXPECT_EQ(cache.probe_version(hang), std::nullopt);
  EXPECT_EQ(count_lines(pids), 1) << "a failed probe is not repeated within 30 seconds";
  clock.advance(2s);
  EXPECT_EQ(cache.probe_version(hang), std::nullopt);
  EXPECT_EQ(count_lines(pids), 2);
  std::ifstream in(pids);
  // Goes through both recorded ids: a probe that gives up has to end the program it started.
  for (pid_t pid; in >> pid;) EXPECT_FALSE(process::is_same_process(pid, std::nullopt)) << "probe left running";
}

// A program that ran well but named no version is remembered for longer than a failed one: 60
// seconds instead of 30. At 59 seconds nothing runs, at 61 it runs again.
TEST(VersionProbe, NoVersionIsRetriedAfterSixtySeconds) {
  TempDir tmp;
  testing::SteppingClock clock;
  executable::ExecutableCache cache(clock, testing::process_env());
  auto quiet = program(tmp, "quiet", "nothing");
  EXPECT_EQ(cache.probe_version(quiet), std::nullopt);
  clock.advance(59s);
  EXPECT_EQ(cache.probe_version(quiet), std::nullopt);
  EXPECT_EQ(count_lines(tmp / "runs"), 1);
  clock.advance(2s);
  EXPECT_EQ(cache.probe_version(quiet), std::nullopt);
  EXPECT_EQ(count_lines(tmp / "runs"), 2);
}

// The cache entry belongs to the file behind the links, so the second name costs no run.
// Forgetting "claude-code" therefore also makes "claude" run again, while an unrelated name leaves
// the entry alone.
TEST(VersionProbe, LinksShareOneEntryAndForgettingEitherNameDropsIt) {
  TempDir tmp;
  testing::SteppingClock clock;
  executable::ExecutableCache cache(clock, testing::process_env());
  auto real = program(tmp, "real/agent-bin", "1.2.3");
  std::filesystem::create_symlink(real, tmp / "claude");
  std::filesystem::create_symlink(real, tmp / "claude-code");
  EXPECT_EQ(cache.probe_version(tmp / "claude"), SemVer::parse("1.2.3"));
  EXPECT_EQ(cache.probe_version(tmp / "claude-code"), SemVer::parse("1.2.3"));
  EXPECT_EQ(count_lines(tmp / "runs"), 1);
  cache.forget_cached({"unrelated"});
  EXPECT_EQ(cache.probe_version(tmp / "claude"), SemVer::parse("1.2.3"));
  EXPECT_EQ(count_lines(tmp / "runs"), 1);
  cache.forget_cached({"claude-code"});
  EXPECT_EQ(cache.probe_version(tmp / "claude"), SemVer::parse("1.2.3"));
  EXPECT_EQ(count_lines(tmp / "runs"), 2);
}

TEST(VersionProbe, ReplacedProgramIsProbedAgain) {
  TempDir tmp;
  testing::SteppingClock clock;
  executable::ExecutableCache cache(clock, testing::process_env());
  auto p = program(tmp, "agent", "1.0.0");
  EXPECT_EQ(cache.probe_version(p), SemVer::parse("1.0.0"));
  // Written to the same path without moving the clock or clearing the cache, so only the changed
  // file can cause the second run.
  program(tmp, "agent", "1.10.0");  // new size
  EXPECT_EQ(cache.probe_version(p), SemVer::parse("1.10.0"));
  EXPECT_EQ(count_lines(tmp / "runs"), 2);
}

TEST(VersionProbe, ConcurrentProbesOfOneFileRunItOnce) {
  TempDir tmp;
  testing::SteppingClock clock;
  executable::ExecutableCache cache(clock, testing::process_env());
  // The pause keeps the first probe running while the other threads ask, so they have to wait for
  // its result and not start the program again.
  auto p = program(tmp, "agent", "3.2.1", "sleep 0.2\n");
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own slot, and the vector must not reallocate
  // meanwhile.
  std::vector<std::optional<SemVer>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = cache.probe_version(p); });
  // The results may only be read once every thread has finished.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, SemVer::parse("3.2.1"));
  EXPECT_EQ(count_lines(tmp / "runs"), 1);
}

// A program that cannot be probed still gets a label with its path, so callers can print it in an
// error text.
TEST(VersionLabel, UnknownForMissingProgram) {
  executable::ExecutableCache cache(rt::system_clock(), testing::process_env());
  EXPECT_EQ(executable::version_label("/nonexistent/agent", cache), "/nonexistent/agent (version unknown)");
}

}  // namespace
}  // namespace tessarin::harness::npm_tools
