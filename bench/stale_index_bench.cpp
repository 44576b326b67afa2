// The diff capture of a checkout whose files were all rewritten with the
// bytes they had (as a formatter, a generator or a build does), beside the
// same capture of the tree fresh, and git's own `git diff` of both: FILES
// committed files; ROUNDS captures of the fresh tree; every file rewritten;
// one capture (which hashes them all) and ROUNDS more; then git's own diff
// of the stale tree twice (its first hashes and writes the index back).
// Prints its figures last as one JSON line:
//
//   fresh_ms        median capture of the fresh tree
//   first_stale_ms  the first capture once every file was rewritten
//   stale_ms        median of the captures after it
//   stale_ratio     stale_ms / fresh_ms; target at most 1.5
//   git_fresh_ms    git's own `git diff` of the fresh tree (median)
//   git_first_stale_ms, git_stale_ms  git's own first and second diff of
//                   the rewritten tree
//
//   stale_index_bench [--files=100000] [--rounds=5]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "bench_flags.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/repos/data_folder.hpp"

namespace diffs = tessarin::engine::diffs;
namespace repos = tessarin::engine::repos;
namespace env = tessarin::env;
namespace rt = tessarin::rt;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "setup failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

std::filesystem::path file_of(const std::filesystem::path& root, long i) {
  return root / fmt::format("src/m{:02}/d{:02}/f{:06}.txt", i % 50, (i / 50) % 40, i);
}

std::string text_of(long i) { return fmt::format("file {}\nsecond line {}\n", i, i * 7); }

std::filesystem::path make_checkout(long files) {
  // The checkout and the data folder its captures use, in one folder of
  // the benchmark's own.
  std::string pattern = (std::filesystem::temp_directory_path() / "stale-index-bench-XXXXXX").string();
  const auto top = std::filesystem::path(::mkdtemp(pattern.data()));
  auto root = top / "checkout";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(top / "data");
  // Git's copies go to this data folder, as the engine's go to its own.
  ::setenv("TESSARIN_DATA_DIR", (top / "data").c_str(), 1);
  sh(fmt::format("git -C '{}' init -q -b main", root.string()));
  for (long i = 0; i < files; ++i) {
    auto path = file_of(root, i);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text_of(i);
  }
  sh(fmt::format("git -C '{}' add -A && git -C '{}' -c user.name=b -c user.email=b@e commit -q -m seed", root.string(),
                 root.string()));
  return root;
}

// Every file written anew with the bytes it had, dated a minute before what
// the index noted (git compares whole seconds; a date ahead of the index's
// own would have git check it again at every read).
void rewrite_all(const std::filesystem::path& root, long files) {
  for (long i = 0; i < files; ++i) {
    auto path = file_of(root, i);
    const auto when = std::filesystem::last_write_time(path);
    std::ofstream(path, std::ios::trunc) << text_of(i);
    std::filesystem::last_write_time(path, when - std::chrono::minutes(1));
  }
}

rt::Awaitable<void> capture(std::filesystem::path root) {
  static const auto data_folder = repos::DataFolder::of(root.parent_path() / "data");
  auto diff = co_await diffs::capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), root,
                                                    std::nullopt, &data_folder);
  if (!diff) {
    std::fprintf(stderr, "capture failed: %s\n", diff.error().message().c_str());
    std::exit(1);
  }
}

double git_diff_ms(const std::filesystem::path& root) {
  const auto start = Clock::now();
  sh(fmt::format("git -C '{}' diff --quiet", root.string()));
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long files = tessarin::bench::flag(argc, argv, "--files", 100000);
  const long rounds = tessarin::bench::flag(argc, argv, "--rounds", 5);
  auto root = make_checkout(files);
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  auto timed_capture = [&] {
    const auto start = Clock::now();
    (void)rt::block_on(runtime, capture(root));
    return ms_since(start);
  };

  // Warm: the file system's caches, the first copy of the index.
  (void)timed_capture();
  (void)git_diff_ms(root);
  std::vector<double> fresh, git_fresh, stale;
  for (long r = 0; r < rounds; ++r) {
    fresh.push_back(timed_capture());
    git_fresh.push_back(git_diff_ms(root));
  }
  rewrite_all(root, files);
  const double first_stale = timed_capture();
  for (long r = 0; r < rounds; ++r) stale.push_back(timed_capture());
  // git's own, last: its first diff writes the refreshed index back.
  const double git_first_stale = git_diff_ms(root);
  const double git_stale = git_diff_ms(root);

  std::error_code ec;
  std::filesystem::remove_all(root.parent_path(), ec);
  const double fresh_ms = median(fresh), stale_ms = median(stale);
  std::printf("%ld files, %ld rounds\n", files, rounds);
  std::printf(
      "{\"files\":%ld,\"fresh_ms\":%.2f,\"first_stale_ms\":%.2f,\"stale_ms\":%.2f,\"stale_ratio\":%.3f,"
      "\"git_fresh_ms\":%.2f,\"git_first_stale_ms\":%.2f,\"git_stale_ms\":%.2f}\n",
      files, fresh_ms, first_stale, stale_ms, stale_ms / fresh_ms, median(git_fresh), git_first_stale, git_stale);
  return 0;
}
