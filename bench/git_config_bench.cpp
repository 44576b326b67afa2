// The engine's gits in a repository whose configuration holds thousands of
// keys, beside the same work in a small one and beside git's own status in
// each. Two checkouts of FILES files with CHANGED of them modified: "small"
// with one remote, "large" with REMOTES remotes (url and fetch) and as many
// branches' upstreams (remote and merge), 4 keys each. Each round, in each
// checkout and alternating so the machine's load weighs on both:
//
//   diff      the capture of GetCheckoutDiff (its gits and its picture)
//   refs      ListRefs
//   switch    SwitchRef to a branch only origin has (git checkout --track,
//             whose new upstream is carried back to the repository), then
//             back to main, untimed
//   status    `git status --porcelain` run directly, git's own cost
//
// Prints its figures last as one JSON line: each median in ms for both
// checkouts, and for each the large one's extra cost over the small one
// (`*_extra_ms`), git's own extra cost beside it (`status_extra_ms`).
//
//   git_config_bench [--remotes=5000] [--files=100] [--changed=10] [--rounds=9]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench_flags.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/repos/ref_requests.hpp"
#include "engine/repos/repo_context.hpp"

namespace diffs = tessarin::engine::diffs;
namespace repos = tessarin::engine::repos;
namespace env = tessarin::env;
namespace rt = tessarin::rt;
using tessarin::bench::flag;

extern char** environ;

namespace {

// Runs git with `args` in `dir`, its output to /dev/null; its exit status.
int run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

void setup_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  if (run_git(dir, args) != 0) {
    std::fprintf(stderr, "setup failed: git %s\n", fmt::format("{}", fmt::join(args, " ")).c_str());
    std::exit(1);
  }
}

// A checkout with one commit, `changed` files modified, origin pointing at
// itself with `branches` branches only it has (o0, o1, ...), and `remotes`
// more remotes with as many upstreams.
std::filesystem::path make_checkout(const std::filesystem::path& root, long files, long changed, long remotes,
                                    long branches) {
  std::filesystem::create_directories(root);
  setup_git(root, {"init", "-q", "-b", "main"});
  setup_git(root, {"config", "user.name", "Bench"});
  setup_git(root, {"config", "user.email", "bench@example.com"});
  for (long i = 0; i < files; ++i) {
    auto path = root / fmt::format("src/d{:02}/f{:05}.txt", i % 10, i);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << fmt::format("file {} line\n", i);
  }
  setup_git(root, {"add", "-A"});
  setup_git(root, {"commit", "-q", "-m", "seed"});
  setup_git(root, {"remote", "add", "origin", root.string()});
  for (long i = 0; i < branches; ++i) setup_git(root, {"update-ref", fmt::format("refs/remotes/origin/o{}", i), "HEAD"});
  {
    std::ofstream config(root / ".git" / "config", std::ios::app);
    for (long i = 0; i < remotes; ++i)
      config << fmt::format("[remote \"r{0}\"]\n\turl = https://example.invalid/r{0}.git\n"
                            "\tfetch = +refs/heads/*:refs/remotes/r{0}/*\n",
                            i);
    for (long i = 0; i < remotes; ++i)
      config << fmt::format("[branch \"b{0}\"]\n\tremote = r{0}\n\tmerge = refs/heads/b{0}\n", i);
  }
  for (long i = 0; i < changed; ++i)
    std::ofstream(root / fmt::format("src/d{:02}/f{:05}.txt", i % 10, i)) << fmt::format("file {} changed\n", i);
  return root;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Times {
  std::vector<double> diff, refs, sw, status;
};

}  // namespace

int main(int argc, char** argv) {
  const long remotes = flag(argc, argv, "--remotes", 5000);
  const long files = flag(argc, argv, "--files", 100);
  const long changed = flag(argc, argv, "--changed", 10);
  const long rounds = flag(argc, argv, "--rounds", 9);
  std::string pattern = (std::filesystem::temp_directory_path() / "git-config-bench-XXXXXX").string();
  const std::filesystem::path top(::mkdtemp(pattern.data()));
  const std::filesystem::path checkouts[2] = {make_checkout(top / "small", files, changed, 0, rounds + 1),
                                              make_checkout(top / "large", files, changed, remotes, rounds + 1)};

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  const auto data = top / "data";
  std::filesystem::create_directories(data);
  // Git's copies go to this data folder, as the engine's go to its own.
  ::setenv("TESSARIN_DATA_DIR", data.c_str(), 1);
  repos::RepoContext context(data, "device-1", repos::WorktreeSettingsStore::open(data, top / "home", std::nullopt),
                             env::Environment::from_process(), rt::system_clock());
  const auto data_folder = repos::DataFolder::of(data);
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto fail = [](const char* what, const tessarin::Error& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.message().c_str());
    std::exit(1);
  };

  Times times[2];
  // Round 0 warms the caches and is not counted.
  for (long r = 0; r <= rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      const auto& root = checkouts[which];
      auto t0 = clock::now();
      auto diff = rt::block_on(runtime, diffs::capture_checkout_diff(rt::system_clock(), env::Environment::from_process(),
                                                                     root, std::nullopt, &data_folder));
      auto t1 = clock::now();
      if (!diff) fail("GetCheckoutDiff", diff.error());
      auto refs = rt::block_on(runtime, repos::list_refs(context, root.string()));
      auto t2 = clock::now();
      if (!refs) fail("ListRefs", refs.error());
      auto switched = rt::block_on(runtime, repos::switch_ref(context, {root.string(), fmt::format("o{}", r)}));
      auto t3 = clock::now();
      if (!switched) fail("SwitchRef", switched.error());
      auto back = rt::block_on(runtime, repos::switch_ref(context, {root.string(), "main"}));
      if (!back) fail("SwitchRef back", back.error());
      auto t4 = clock::now();
      run_git(root, {"status", "--porcelain"});
      auto t5 = clock::now();
      if (r == 0) continue;
      times[which].diff.push_back(ms(t1 - t0));
      times[which].refs.push_back(ms(t2 - t1));
      times[which].sw.push_back(ms(t3 - t2));
      times[which].status.push_back(ms(t5 - t4));
    }
  }
  // The upstream the last switch wrote reached the repository.
  if (run_git(checkouts[1], {"config", fmt::format("branch.o{}.remote", rounds)}) != 0) {
    std::fprintf(stderr, "the switch's upstream did not reach the repository\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(top, ec);

  const double small_diff = median(times[0].diff), diff = median(times[1].diff);
  const double small_refs = median(times[0].refs), refs = median(times[1].refs);
  const double small_switch = median(times[0].sw), sw = median(times[1].sw);
  const double small_status = median(times[0].status), status = median(times[1].status);
  std::printf("%ld keys in the large configuration, %ld files, %ld changed, %ld rounds\n", 4 * remotes, files, changed,
              rounds);
  std::printf(
      "{\"keys\":%ld,\"diff_ms\":%.2f,\"small_diff_ms\":%.2f,\"diff_extra_ms\":%.2f,"
      "\"refs_ms\":%.2f,\"small_refs_ms\":%.2f,\"refs_extra_ms\":%.2f,"
      "\"switch_ms\":%.2f,\"small_switch_ms\":%.2f,\"switch_extra_ms\":%.2f,"
      "\"status_ms\":%.2f,\"small_status_ms\":%.2f,\"status_extra_ms\":%.2f}\n",
      4 * remotes, diff, small_diff, diff - small_diff, refs, small_refs, refs - small_refs, sw, small_switch,
      sw - small_switch, status, small_status, status - small_status);
  return 0;
}
