// Workspace search on a large real tree, beside the command-line tools in
// the same run on the same tree with a warm cache:
//
//   name_ms      fuzzy file-name searches over the warm index (the sum of
//                the medians of a few queries, best 200 each)
//   fzf_ms       `fzf --filter` over the same file list, the same queries
//   content_ms   a literal and a regex searched through every file of the
//                index (no match limit, no time budget)
//   rg_ms        `rg` with the same queries on the same tree
//   name_ratio   name_ms / fzf_ms        (target <= 0.5)
//   content_ratio content_ms / rg_ms     (target <= 1.0)
//
//   search_bench TREE [--runs=N] [--profile]
//
// --profile runs only the content searches, `runs` times each with no
// peer, and prints their times to stderr (for perf record).
//
// TREE should be a git work tree (bench/search_bench makes one from the
// Debian linux-source package), so that the index and rg both apply its
// .gitignore files. rg runs with --hidden (the index keeps dot files) and
// --smart-case (the index's case rule); both skip binary files. Prints the
// match counts of both sides to stderr, then the JSON line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/search/content_search.hpp"
#include "engine/search/finder.hpp"
#include "engine/search/name_search.hpp"

extern char** environ;

using namespace tessarin::engine::search;
namespace rt = tessarin::rt;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs argv with stdin from `in` (or /dev/null) and stdout into `out`;
// the wall time in milliseconds, or -1 when it failed.
double run_tool(std::vector<std::string> argv, const std::string& in, const std::string& out, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double ms = ms_since(t0);
  // rg and fzf exit 1 when nothing matched, which still counts as a run.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? ms : -1;
}

std::size_t count_lines(const std::string& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

template <class Fn>
double timed_median(int runs, Fn&& fn) {
  fn();  // warm
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(ms_since(t0));
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_bench TREE [--runs=N] (bench/search_bench prepares a tree)\n");
    return 2;
  }
  std::string tree = std::filesystem::canonical(argv[1]).string();
  int runs = 5;
  bool profile = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--runs=")) runs = std::max(1, std::atoi(argv[i] + 7));
    if (std::string_view(argv[i]) == "--profile") profile = true;
  }

  auto t0 = Clock::now();
  auto opened = Finder::open(tree, std::nullopt);
  if (!opened) {
    std::fprintf(stderr, "search_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& finder = **opened;
  finder.wait_scanned(rt::system_clock(), std::chrono::minutes(10));
  double scan_ms = ms_since(t0);
  std::size_t files = finder.files();

  auto scratch = std::filesystem::temp_directory_path() / fmt::format("search-bench-{}", getpid());
  std::filesystem::create_directories(scratch);
  std::string list = (scratch / "files.txt").string();
  std::string out = (scratch / "out.txt").string();
  finder.read([&](const PathTable& t) {
    std::ofstream f(list);
    for (const auto& r : t.rows())
      if (r.live && r.kind == EntryKind::File) f << t.path(r) << '\n';
    return 0;
  });

  const std::vector<std::pair<std::string, bool>> content_queries = {{"EXPORT_SYMBOL_GPL", true},
                                                                     {"spin_lock_irq(save|restore)", false}};
  auto content_once = [&](const std::string& q) {
    ContentOptions o{.clock = rt::system_clock()};
    o.limit = std::size_t{1} << 30;
    o.per_file = std::size_t{1} << 30;
    o.budget = std::chrono::minutes(10);
    auto r = finder.read([&](const PathTable& t) { return search_content(tree, t, q, o); });
    return r ? r->matches.size() : 0;
  };
  if (profile) {
    for (const auto& [q, literal] : content_queries) {
      std::size_t hits = 0;
      double ms = timed_median(runs, [&] { hits = content_once(q); });
      std::fprintf(stderr, "content %-28s %zu lines, median %.1f ms\n", q.c_str(), hits, ms);
    }
    return 0;
  }

  const std::vector<std::string> name_queries = {"kmalloc", "drivers/net/e1000main", "Makefile", "sched fair"};
  double name_ms = 0, fzf_ms = 0;
  for (const auto& q : name_queries) {
    std::size_t hits = 0;
    name_ms += timed_median(runs, [&] {
      hits = finder.read([&](const PathTable& t) { return search_names(t, q, FileMatchKind::Any, 200).size(); });
    });
    std::vector<double> t;
    run_tool({"fzf", "--filter", q}, list, out, tree);
    for (int i = 0; i < runs; ++i) t.push_back(run_tool({"fzf", "--filter", q}, list, out, tree));
    fzf_ms += median(t);
    std::fprintf(stderr, "name %-24s ours %zu (best 200), fzf %zu\n", q.c_str(), hits, count_lines(out));
  }

  double content_ms = 0, rg_ms = 0;
  for (const auto& [q, literal] : content_queries) {
    std::size_t hits = 0;
    content_ms += timed_median(runs, [&] { hits = content_once(q); });
    std::vector<std::string> rg = {"rg", "--hidden", "--smart-case", "--no-messages", "-n"};
    if (literal) rg.push_back("-F");
    rg.push_back("--");
    rg.push_back(q);
    std::vector<double> t;
    run_tool(rg, "", out, tree);
    for (int i = 0; i < runs; ++i) t.push_back(run_tool(rg, "", out, tree));
    rg_ms += median(t);
    std::fprintf(stderr, "content %-28s ours %zu lines, rg %zu lines\n", q.c_str(), hits, count_lines(out));
  }
  std::filesystem::remove_all(scratch);

  std::printf(
      "{\"files\":%zu,\"scan_ms\":%.0f,\"name_ms\":%.2f,\"fzf_ms\":%.2f,\"content_ms\":%.1f,\"rg_ms\":%.1f,"
      "\"name_ratio\":%.3f,\"content_ratio\":%.3f}\n",
      files, scan_ms, name_ms, fzf_ms, content_ms, rg_ms, name_ms / fzf_ms, content_ms / rg_ms);
  return 0;
}
