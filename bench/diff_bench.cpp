// The capture of a checkout's diff beside the git commands it runs: a
// checkout of FILES committed files with CHANGED of them changed (modified,
// deleted and new untracked files in equal shares), captured and published
// (the picture built, the WatchCheckoutDiffs item written) ROUNDS times, and
// the same git commands run back to back from here through the same runner,
// the two alternating so a change in the machine's load weighs on both.
// Prints its figures last as one JSON line:
//
//   capture_ms     median of a capture and its publication
//   git_ms         median of the capture's git commands alone
//   capture_ratio  capture_ms / git_ms; target at most 1.2
//   listing_ms     median of a capture whose gits read the live
//                  configuration with the listing's overrides alone
//   frozen_ratio   capture_ms / listing_ms: the cost of giving each git
//                  a frozen copy of the judged configuration; target at
//                  most 2
//
//   diff_bench [--files=10000] [--changed=1000] [--rounds=15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "api/replies/serialize.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/diffs/diff_methods.hpp"
#include "engine/diffs/git_capped.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/data_folder.hpp"
#include "engine/repos/repo_queries.hpp"

namespace diffs = tessarin::engine::diffs;
namespace git = tessarin::engine::git;
namespace repos = tessarin::engine::repos;
namespace env = tessarin::env;
namespace rt = tessarin::rt;

namespace {

long flag(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
      return std::strtol(a.data() + name.size() + 1, nullptr, 10);
  }
  return fallback;
}

void sh_git(const std::filesystem::path& dir, const std::string& args) {
  auto cmd = fmt::format("git -C '{}' {} >/dev/null 2>&1", dir.string(), args);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "setup failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

std::string file_text(long i, int lines, const char* word) {
  std::string out;
  for (int l = 0; l < lines; ++l) out += fmt::format("{} {} line {}\n", word, i, l);
  return out;
}

std::filesystem::path make_checkout(long files, long changed) {
  // The checkout and the data folder its captures use, in one folder of
  // the benchmark's own.
  std::string pattern = (std::filesystem::temp_directory_path() / "diff-bench-XXXXXX").string();
  const auto top = std::filesystem::path(::mkdtemp(pattern.data()));
  auto root = top / "checkout";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(top / "data");
  // Git's copies go to this data folder, as the engine's go to its own.
  ::setenv("TESSARIN_DATA_DIR", (top / "data").c_str(), 1);
  sh_git(root, "init -q -b main");
  sh_git(root, "config user.name Bench");
  sh_git(root, "config user.email bench@example.com");
  for (long i = 0; i < files; ++i) {
    auto path = root / fmt::format("src/m{:02}/d{:02}/f{:05}.txt", i % 40, (i / 40) % 25, i);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << file_text(i, 20, "base");
  }
  sh_git(root, "add -A");
  sh_git(root, "commit -q -m seed");
  const long each = changed / 3;
  for (long i = 0; i < changed - 2 * each; ++i) {  // modified
    auto path = root / fmt::format("src/m{:02}/d{:02}/f{:05}.txt", i % 40, (i / 40) % 25, i);
    std::ofstream(path) << file_text(i, 20, "base") << "added line\n";
  }
  for (long i = files - each; i < files; ++i)  // deleted
    std::filesystem::remove(root / fmt::format("src/m{:02}/d{:02}/f{:05}.txt", i % 40, (i / 40) % 25, i));
  for (long i = 0; i < each; ++i) {  // untracked
    auto path = root / fmt::format("new/n{:02}/u{:05}.txt", i % 20, i);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << file_text(i, 10, "new");
  }
  return root;
}

// The git commands of one capture, as it runs them.
rt::Awaitable<std::size_t> git_alone(std::filesystem::path root) {
  std::size_t bytes = 0;
  auto head = co_await diffs::run_git_capped(root, git::git_args("rev-parse", "--verify", "HEAD"), diffs::rev_cap,
                                            {rt::system_clock(), env::Environment::from_process()});
  auto base = git::git_text(head->bytes);
  auto branch = co_await repos::current_branch(root, git::query_options(rt::system_clock(), env::Environment::from_process()));
  bytes += branch->size();
  std::vector<std::vector<std::string>> runs = {
      git::git_args("diff", "--name-status", "-z", "--find-renames", base, "--"),
      git::git_args("diff", "--numstat", "-z", "--find-renames", base, "--"),
      git::git_args("diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3", base, "--"),
      git::git_args("status", "--porcelain=v1", "-z", "--untracked-files=all")};
  const std::size_t caps[] = {diffs::names_cap, diffs::names_cap, diffs::patch_cap, diffs::names_cap};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto out = co_await diffs::run_git_capped(root, runs[i], caps[i], {rt::system_clock(), env::Environment::from_process()});
    bytes += out->bytes.size();
  }
  co_return bytes;
}

// A capture and its publication as the diff stream writes it, with the
// engine's data folder fenced off as the diff service keeps it.
rt::Awaitable<std::size_t> capture_and_publish(std::filesystem::path root) {
  static const auto data_folder = repos::DataFolder::of(root.parent_path() / "data");
  auto diff = co_await diffs::capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), root,
                                                    std::nullopt, &data_folder);
  if (!diff) {
    std::fprintf(stderr, "capture failed: %s\n", diff.error().message().c_str());
    std::exit(1);
  }
  std::vector<diffs::PublishedDiff> table;
  table.push_back(diffs::PublishedDiff{"checkout", root.string(), std::move(*diff), {}});
  auto items = diffs::diff_items(table, "device");
  auto value = tessarin::api::serialize_response(items);
  co_return tessarin::json::write(*value).size();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long files = flag(argc, argv, "--files", 10000);
  const long changed = flag(argc, argv, "--changed", 1000);
  const long rounds = flag(argc, argv, "--rounds", 15);
  auto root = make_checkout(files, changed);
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  // One warm-up of each (the file system's caches, git's index refresh).
  (void)rt::block_on(runtime, git_alone(root));
  (void)rt::block_on(runtime, capture_and_publish(root));
  std::vector<double> git_times, capture_times, listing_times;
  std::size_t item_bytes = 0;
  for (long r = 0; r < rounds; ++r) {
    auto t0 = clock::now();
    (void)rt::block_on(runtime, git_alone(root));
    auto t1 = clock::now();
    item_bytes = rt::block_on(runtime, capture_and_publish(root)).value_or(0);
    auto t2 = clock::now();
    git::set_judged_config(git::JudgedConfig::listing_only);
    (void)rt::block_on(runtime, capture_and_publish(root));
    git::set_judged_config(git::JudgedConfig::frozen_copy);
    auto t3 = clock::now();
    git_times.push_back(ms(t1 - t0));
    capture_times.push_back(ms(t2 - t1));
    listing_times.push_back(ms(t3 - t2));
  }
  std::error_code ec;
  std::filesystem::remove_all(root.parent_path(), ec);
  const double git_ms = median(git_times);
  const double capture_ms = median(capture_times);
  const double listing_ms = median(listing_times);
  std::printf("%ld files, %ld changed, %ld rounds; item %zu bytes\n", files, changed, rounds, item_bytes);
  std::printf(
      "{\"files\":%ld,\"changed\":%ld,\"capture_ms\":%.2f,\"git_ms\":%.2f,\"capture_ratio\":%.3f,"
      "\"listing_ms\":%.2f,\"frozen_ratio\":%.3f}\n",
      files, changed, capture_ms, git_ms, capture_ms / git_ms, listing_ms, capture_ms / listing_ms);
  return 0;
}
