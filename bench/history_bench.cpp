// ListGitHistory over a large repository: the bench builds a repository of
// COMMITS commits with git fast-import (a main line with a merged side
// branch every 1,000 commits and a tag every 5,000), then reads pages of 100
// through ListGitHistory at cursors spread over the history, and the same
// pages with one plain `git log` of the same format, refs, skip and count.
// Prints its figures last as one JSON line.
//
//   history_bench [--commits=50000] [--pages=12]
//
// page_ms: the mean time of one later page through ListGitHistory (head
// query, ref listing, page log, parsing); git_ms: the mean time of the bare
// git log of that page; page_ratio: page_ms / git_ms (target at most 1.5).
// first_page_ms: the first page, which adds the branch tips, the counts and
// the comparison.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "bench_flags.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/repos/git_history.hpp"
#include "engine/repos/history_requests.hpp"
#include "engine/repos/repo_context.hpp"

extern char** environ;

using namespace tessarin;
using namespace tessarin::engine;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "history_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// Runs git in `folder`; standard input from `input` (or the null device),
// standard output to `output` (or the null device). Its exit status.
int run_git(const std::filesystem::path& folder, const std::vector<std::string>& args, const char* input = nullptr,
            const char* output = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input ? input : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output ? output : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> store = {"git"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) == 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fast-import stream of the bench's history.
std::string history_stream(long commits) {
  std::string s;
  s.reserve(static_cast<std::size_t>(commits) * 220);
  long mark = 0;
  long main_tip = 0;
  long time = 1'600'000'000;
  auto commit = [&](std::string_view ref, long parent, long merged, std::string_view subject) {
    ++mark;
    ++time;
    s += "commit ";
    s += ref;
    s += "\nmark :" + std::to_string(mark) + "\n";
    s += "author Bench Author <author" + std::to_string(mark % 37) + "@example.com> " + std::to_string(time) +
         " +0000\n";
    s += "committer Bench <bench@example.com> " + std::to_string(time) + " +0000\n";
    std::string msg = std::string(subject) + " " + std::to_string(mark) + "\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (parent) s += "from :" + std::to_string(parent) + "\n";
    if (merged) s += "merge :" + std::to_string(merged) + "\n";
    std::string content = "line " + std::to_string(mark) + "\n";
    s += "M 644 inline file" + std::to_string(mark % 50) + ".txt\ndata " + std::to_string(content.size()) + "\n" +
         content + "\n";
    return mark;
  };
  long made = 0;
  while (made < commits) {
    if (made > 0 && made % 1000 == 0 && commits - made > 6) {
      const std::string side = "refs/heads/side-" + std::to_string(made / 1000);
      long tip = main_tip;
      for (int k = 0; k < 5; ++k) tip = commit(side, tip, 0, "side work");
      made += 5;
      main_tip = commit("refs/heads/main", main_tip, tip, "merge side");
      ++made;
      continue;
    }
    main_tip = commit("refs/heads/main", main_tip, 0, "change");
    ++made;
    if (made % 5000 == 0) s += "reset refs/tags/v" + std::to_string(made / 5000) + "\nfrom :" + std::to_string(main_tip) + "\n\n";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long commits = bench::flag(argc, argv, "--commits", 50'000);
  const long pages = bench::flag(argc, argv, "--pages", 12);
  char pattern[] = "/tmp/history-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("no temporary folder");
  const std::filesystem::path root = pattern;
  const auto repo = root / "repo";
  std::filesystem::create_directories(repo);
  if (run_git(repo, {"init", "-q", "-b", "main"}) != 0) die("git init failed");
  {
    auto stream_file = root / "stream";
    std::FILE* f = std::fopen(stream_file.c_str(), "wb");
    auto stream = history_stream(commits);
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
    auto started = Clock::now();
    if (run_git(repo, {"fast-import", "--quiet"}, stream_file.c_str()) != 0) die("git fast-import failed");
    if (run_git(repo, {"reset", "-q", "--hard", "main"}) != 0) die("git reset failed");
    std::fprintf(stderr, "built %ld commits in %.1f s\n", commits,
                 std::chrono::duration<double>(Clock::now() - started).count());
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  repos::RepoContext context(root / "data", "bench-device",
                             repos::WorktreeSettingsStore::open(root / "data", root / "home", std::nullopt),
                             env::Environment::from_process(), rt::system_clock());
  auto page = [&](std::uint64_t cursor) {
    auto result = rt::block_on(runtime, repos::list_git_history(context, {repo.string(), cursor, 100}));
    if (!result) die("ListGitHistory failed");
    return result->commits.size();
  };
  auto git_page = [&](std::uint64_t cursor) {
    auto out = root / "log.out";
    int rc = run_git(repo,
                     {"log", "--topo-order", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch",
                      std::string(repos::log_format), "--skip=" + std::to_string(cursor), "--max-count=101", "HEAD",
                      "--branches", "--remotes", "--tags"},
                     nullptr, out.c_str());
    if (rc != 0) die("git log failed");
  };

  auto first_started = Clock::now();
  page(0);
  const double first_page_ms = std::chrono::duration<double, std::milli>(Clock::now() - first_started).count();
  // Warm both once, then alternate so that caches favour neither.
  page(100);
  git_page(100);
  double page_total = 0, git_total = 0;
  const auto span = static_cast<std::uint64_t>(commits > 200 ? commits - 200 : 1);
  for (long i = 0; i < pages; ++i) {
    const std::uint64_t cursor = 100 + (span * static_cast<std::uint64_t>(i)) / static_cast<std::uint64_t>(pages);
    auto t0 = Clock::now();
    auto got = page(cursor);
    auto t1 = Clock::now();
    git_page(cursor);
    auto t2 = Clock::now();
    if (got != 100) die("a page came back short");
    page_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    git_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double page_ms = page_total / static_cast<double>(pages);
  const double git_ms = git_total / static_cast<double>(pages);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf("{\"commits\":%ld,\"pages\":%ld,\"page_ms\":%.2f,\"git_ms\":%.2f,\"page_ratio\":%.3f,"
              "\"first_page_ms\":%.2f}\n",
              commits, pages, page_ms, git_ms, page_ms / git_ms, first_page_ms);
  return 0;
}
