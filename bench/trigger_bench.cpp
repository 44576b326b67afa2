// The git trigger watcher on a repository with 5,000 refs (4,000 branches,
// 1,000 tags): the snapshot it takes (for-each-ref through the engine's
// confined git runner, parsed, compared with the previous one) beside the
// bare `git for-each-ref` of the same refs in the same run, each the median
// of --rounds; then the time from a commit to its batch on the trigger
// channel with the watcher's real 2-second settling, over --commits commits.
//
// Last line: {"snapshot_ms", "for_each_ref_ms", "snapshot_ratio",
// "commit_to_batch_p99_ms", "refs", "commits"}.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "bench_flags.hpp"
#include "engine/automations/git_ref_watch.hpp"

namespace ta = tessarin::engine::automations;
namespace env = tessarin::env;
namespace rt = tessarin::rt;
using Clock = std::chrono::steady_clock;

// Builds a throwaway repository, then measures in two stages on one runtime. First it alternates
// read_ref_snapshot plus ref_changes with a plain git child process over the same refs. Then it
// runs watch_git_refs as a background task and makes commits one at a time, timing how long each
// takes to come out of the channel. The main thread drives everything in sequence and waits on
// coroutines through block_on, while git() covers the setup, the bare timing and the commits.
extern char** environ;

namespace {

// Runs git with `args` in `folder`, `input` on its standard input; its
// standard output.
std::string git(const std::filesystem::path& folder, std::vector<std::string> args, const std::string& input = "") {
  int out_pipe[2];
  int in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child must drop its copy of the write end, or a git that reads its input to the end would
  // keep that input open itself and wait forever.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  // Changes directory in the child alone, so the benchmark's own working directory stays as it
  // was.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  args.insert(args.begin(), "git");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // With the parent's write end gone, the read loop below sees end of file once git exits.
  close(out_pipe[1]);
  // All input goes in before any output is read, so this suits commands that print little until
  // they have consumed their input.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    std::abort();
  // End of input is what lets `update-ref --stdin` finish and apply its updates.
  close(in_pipe[1]);
  std::string out;
  char buffer[65536];
  // Draining comes before waitpid because a child with more output than the pipe holds would block
  // and never exit.
  for (ssize_t n; (n = read(out_pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "git %s failed\n", args.at(1).c_str());
    std::exit(1);
  }
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and needs at least one value. 21 values give index 10, the middle; an even
// count gives the upper of the two middle ones, so 4 values give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

rt::Awaitable<std::optional<ta::TriggerBatch>> next_batch(rt::Receiver<ta::TriggerBatch>* receiver) {
  co_return co_await receiver->recv();
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = tessarin::bench::flag(argc, argv, "--rounds", 21);
  const long commits = tessarin::bench::flag(argc, argv, "--commits", 20);
  constexpr int branches = 4000;
  constexpr int tags = 1000;

  std::string pattern = (std::filesystem::temp_directory_path() / "trigger-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path root = pattern;
  const std::filesystem::path repo = root / "repo";
  std::filesystem::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"-c", "user.name=b", "-c", "user.email=b@e", "commit", "-q", "--allow-empty", "-m", "one"});
  // Keeps the 40 hex digits of the commit id and drops the newline after them.
  const std::string head = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  std::string updates;
  // One fewer than `branches`, since main already exists: 3,999 created here plus main make 4,000.
  for (int i = 0; i < branches - 1; ++i) updates += fmt::format("create refs/heads/branch-{:04}\t{}\n", i, head);
  for (int i = 0; i < tags; ++i) updates += fmt::format("create refs/tags/tag-{:04}\t{}\n", i, head);
  for (char& c : updates)
    if (c == '\t') c = ' ';
  git(repo, {"update-ref", "--stdin"}, updates);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};

  // The watcher's snapshot and diff beside bare for-each-ref, alternating.
  std::vector<double> snapshot_times;
  std::vector<double> bare_times;
  std::size_t refs = 0;
  ta::RefSnapshot previous;
  for (long i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto taken = rt::block_on(runtime, ta::read_ref_snapshot(repo, rt::system_clock(), env::Environment::from_process()));
    if (!taken) return 1;
    // The first round compares with an empty snapshot, so each of the 5,000 refs must show up as a
    // change.
    const auto changes = ta::ref_changes(previous, *taken);
    snapshot_times.push_back(ms_since(start));
    if (i == 0 && changes.size() != static_cast<std::size_t>(branches + tags)) return 1;
    // Read before the move below empties the snapshot.
    refs = taken->size();
    previous = std::move(*taken);

    start = Clock::now();
    const std::string bare = git(repo, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads",
                                        "refs/remotes", "refs/tags"});
    bare_times.push_back(ms_since(start));
    if (bare.empty()) return 1;
  }
  const double snapshot_ms = median(snapshot_times);
  const double for_each_ref_ms = median(bare_times);

  // A commit to its batch, with the watcher as the engine runs it.
  auto channel = rt::unbounded_channel<ta::TriggerBatch>();
  ta::GitWatchOptions options{.folder = repo,
                              .state_file = root / "state" / "git.json",
                              .sender = channel.sender,
                              .clock = rt::system_clock(),
                              .env = env::Environment::from_process()};
  auto watcher = rt::spawn(runtime.executor(), ta::watch_git_refs(std::move(options)));
  // Waits up to 200 × 20 ms, or 4 seconds, for the state file to appear before the first commit,
  // then goes on either way.
  for (int i = 0; i < 200 && !std::filesystem::exists(root / "state" / "git.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<double> latencies;
  for (long i = 0; i < commits; ++i) {
    git(repo, {"-c", "user.name=b", "-c", "user.email=b@e", "commit", "-q", "--allow-empty", "-m", "next"});
    // Taken after git has exited, so the cost of making the commit is left out. Waiting for the
    // batch before the next commit keeps the samples apart.
    const auto committed = Clock::now();
    auto got = rt::block_on(runtime, next_batch(&channel.receiver));
    if (!got || !*got) return 1;
    latencies.push_back(ms_since(committed));
  }
  // Abort and then join, so that the task has ended before its folder is removed.
  watcher.abort();
  (void)rt::block_on(runtime, watcher.join());
  std::sort(latencies.begin(), latencies.end());
  // With the default 20 commits, 19.8 truncates to index 19, so the reported p99 is the slowest
  // commit; 200 commits would give index 198.
  const std::size_t p99_index =
      std::min(latencies.size() - 1, static_cast<std::size_t>(static_cast<double>(latencies.size()) * 0.99));
  const double p99 = latencies[p99_index];

  // The error_code overload keeps a failed cleanup from throwing before the figures are printed.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf("%s\n", fmt::format(R"({{"snapshot_ms":{:.3f},"for_each_ref_ms":{:.3f},"snapshot_ratio":{:.3f},)"
                                  R"("commit_to_batch_p99_ms":{:.1f},"refs":{},"commits":{}}})",
                                  snapshot_ms, for_each_ref_ms, snapshot_ms / for_each_ref_ms, p99, refs, commits)
                          .c_str());
  return 0;
}
